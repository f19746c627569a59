/*
 * Creates shell scripts that stand in for programs and reads back what they were called with.
 * Scripts and test share only files in the log directory: respond writes answers that a recording
 * script looks up, and each run leaves numbered argv and stdin files that calls and stdinBytes
 * read from 1 up to the first missing number.
 */
#include "support/fake_programs.hpp"

#include "support/files.hpp"

#include <cstdlib>
#include <filesystem>

namespace testsupport {
namespace fs = std::filesystem;

FakePrograms::FakePrograms() {
  fs::create_directories(dir());
  fs::create_directories(log());
}

std::string FakePrograms::add(const std::string& name, std::string_view body) const {
  const std::string path = dir() + "/" + name;
  writeScript(path, body);
  return path;
}

// A first run as "sudo -n" writes "sudo\0-n\0" to call.1.argv. The key becomes sudo_-n only if
// respond.sudo_-n.exit exists, otherwise it stays sudo.
std::string FakePrograms::record(const std::string& name) const {
  // The log and the answers live in files, so that runs from any process are seen.
  return add(name, "log='" + log() + R"sh('
name=$(basename "$0")
n=$(( $(cat "$log/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$log/count"
printf '%s\0' "$name" "$@" > "$log/call.$n.argv"
cat > "$log/call.$n.stdin"
key="$name"
[ -f "$log/respond.${name}_$1.exit" ] && key="${name}_$1"
[ -f "$log/respond.$key.out" ] && cat "$log/respond.$key.out"
exit "$(cat "$log/respond.$key.exit" 2>/dev/null || echo 0)"
)sh");
}

void FakePrograms::respond(const std::string& key, int exitCode, std::string_view output) const {
  writeFile(log() + "/respond." + key + ".exit", std::to_string(exitCode));
  writeFile(log() + "/respond." + key + ".out", output);
}

std::string FakePrograms::callFile(int n, const char* kind) const {
  return log() + "/call." + std::to_string(n) + "." + kind;
}

std::vector<FakePrograms::Argv> FakePrograms::calls() const {
  std::vector<Argv> all;
  for (int n = 1; fs::exists(callFile(n, "argv")); ++n) {
    Argv argv;
    std::string field;
    for (const char c : readFile(callFile(n, "argv"))) {
      // NUL ends each argument instead of separating them, so empty arguments and ones with
      // newlines survive.
      if (c == '\0') {
        argv.push_back(std::move(field));
        field.clear();
      } else {
        field.push_back(c);
      }
    }
    all.push_back(std::move(argv));
  }
  return all;
}

std::string FakePrograms::stdinBytes() const {
  std::string bytes;
  for (int n = 1; fs::exists(callFile(n, "stdin")); ++n) {
    bytes += readFile(callFile(n, "stdin"));
  }
  return bytes;
}

// The counter goes together with the call files: numbering must restart at 1, where the readers
// begin. Answers set by respond stay.
void FakePrograms::clearCalls() const {
  for (const auto& entry : fs::directory_iterator(log())) {
    const std::string name = entry.path().filename().string();
    if (name == "count" || name.starts_with("call.")) {
      fs::remove(entry.path());
    }
  }
}

std::string FakePrograms::searchPath() const { return pathWithFirst(dir()); }

std::string pathWithFirst(const std::string& dir) {
  const char* path = std::getenv("PATH");
  // Without PATH no colon is added, because an empty element would mean the current directory.
  return path != nullptr ? dir + ":" + path : dir;
}

}  // namespace testsupport
