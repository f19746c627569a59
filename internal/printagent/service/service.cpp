#include "printagent/service/service.hpp"

#include "base/strings.hpp"
#include "printagent/service/service_darwin.hpp"
#include "printagent/service/service_linux.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace service {
namespace {

namespace fs = std::filesystem;

base::Error systemError(std::string_view context, int code) {
  const boost::system::error_code ec(code, boost::system::system_category());
  return base::Error::FromCode(ec).Wrap(context);
}

}  // namespace

System ServiceSystem() {
  if (const char* chosen = std::getenv("PRINT_AGENT_TEST_SERVICE_SYSTEM"); chosen != nullptr) {
    const std::string_view name(chosen);
    if (name == "darwin") {
      return System::kDarwin;
    }
    if (name == "linux") {
      return System::kLinux;
    }
  }
#if defined(__APPLE__)
  return System::kDarwin;
#else
  return System::kLinux;
#endif
}

ServiceResult InstallService(const std::vector<std::string>& args) {
  return ServiceSystem() == System::kDarwin ? installLaunchAgent(args) : installSystemdUnit(args);
}

ServiceResult UninstallService() {
  return ServiceSystem() == System::kDarwin ? uninstallLaunchAgent() : uninstallSystemdUnit();
}

base::Result<std::string> ProgramPath() {
#if defined(__APPLE__)
  return darwinProgramPath();
#else
  return linuxProgramPath();
#endif
}

base::Result<std::string> homeDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return base::Error("$HOME is not defined");
  }
  return base::Result<std::string>(boost::system::in_place_value, home);
}

base::Status replaceFile(const std::string& path, std::string_view contents) {
  const fs::path target(path);
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) {
    return base::Error::FromCode(ec).Wrap(fmt::format("mkdir {}", target.parent_path().string()));
  }
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    out.close();
    if (!out) {
      const int code = errno;
      fs::remove(temporary, ec);
      return systemError(fmt::format("write {}", temporary), code);
    }
  }
  // Readable by the service manager whatever the umask says; written only by its owner.
  if (::chmod(temporary.c_str(), 0644) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int code = errno;
    fs::remove(temporary, ec);
    return systemError(fmt::format("write {}", path), code);
  }
  return {};
}

std::string shellLine(const Command& argv) {
  constexpr std::string_view kSafe = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
  std::string line;
  for (const std::string& word : argv) {
    if (!line.empty()) {
      line += ' ';
    }
    if (!word.empty() && word.find_first_not_of(kSafe) == std::string::npos) {
      line += word;
      continue;
    }
    // Inside single quotes only the quote itself needs care: end, escaped quote, begin again.
    line += '\'';
    for (const char c : word) {
      line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    line += '\'';
  }
  return line;
}

base::CommandResult runStep(const Command& argv) {
  return base::RunCommandSync(argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
}

bool runSteps(ServiceResult& result, const std::vector<Command>& commands, const std::vector<Command>& followUps) {
  for (auto it = commands.begin(); it != commands.end(); ++it) {
    const Command& argv = *it;
    result.Steps.push_back("command: " + shellLine(argv));
    const base::CommandResult ran = runStep(argv);
    if (ran.status) {
      continue;
    }
    base::Error err = ran.status.error();
    if (const std::string_view output = base::TrimSpace(ran.output); !output.empty()) {
      err = err.Wrap(output);
    }
    result.Err = err.Wrap(shellLine(argv));
    std::vector<Command> rest(it, commands.end());
    rest.insert(rest.end(), followUps.begin(), followUps.end());
    result.Message = byHand(rest);
    return false;
  }
  return true;
}

std::string byHand(const std::vector<Command>& commands) {
  std::string text = "Run by hand:";
  for (std::size_t i = 0; i < commands.size(); ++i) {
    text += (i == 0 ? "\n" : " && ") + shellLine(commands[i]);
  }
  return text;
}

}  // namespace service
