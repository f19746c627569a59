#include "printagent/service/service_linux.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

namespace service {
namespace {

namespace fs = std::filesystem;

// Heads the unit written for a user, for whoever opens it.
constexpr std::string_view kWrittenBy =
    "# Written by print-agent -install-service: run that again to change the flags, "
    "print-agent -uninstall-service to remove it.\n";

Command systemctl(std::initializer_list<std::string_view> args) {
  Command argv{"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// systemd refuses a program path with these (its string_is_safe).
bool unsafeInProgramPath(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '\\';
}

}  // namespace

base::Result<std::string> userUnitDirectory() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
    return base::Result<std::string>(boost::system::in_place_value,
                                     (fs::path(xdg) / "systemd" / "user").lexically_normal().string());
  }
  ASSIGN_OR_RETURN(const std::string home, homeDirectory());
  return base::Result<std::string>(boost::system::in_place_value,
                                   (fs::path(home) / ".config" / "systemd" / "user").lexically_normal().string());
}

std::string systemdWord(std::string_view word, bool program) {
  constexpr std::string_view kBare = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@+=:,./-";
  if (!word.empty() && word.find_first_not_of(kBare) == std::string_view::npos) {
    return std::string(word);
  }
  std::string out = "\"";
  while (!word.empty()) {
    const char c = word.front();
    const auto byte = static_cast<unsigned char>(c);
    const base::DecodedRune decoded = base::DecodeRune(word);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += program ? "$" : "$$";
    } else if (byte < 0x20 || byte == 0x7f || (byte >= 0x80 && decoded.rune == base::kInvalidRune)) {
      // Control characters and bytes that are not UTF-8: a unit file must be clean text.
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out.append(word.substr(0, decoded.width));
      word.remove_prefix(decoded.width);
      continue;
    }
    word.remove_prefix(1);
  }
  out += '"';
  return out;
}

base::Result<std::string> SystemdUnit(std::string_view program, const std::vector<std::string>& args) {
  if (program.empty() || program.front() != '/') {
    return base::Error(fmt::format("program path {} is not absolute", program));
  }
  if (std::any_of(program.begin(), program.end(), unsafeInProgramPath)) {
    return base::Error(fmt::format(
        "systemd cannot run a program whose path holds a quote, a backslash or a control character: {}", program));
  }
  std::string execStart = systemdWord(program, true);
  for (const std::string& arg : args) {
    execStart += ' ';
    execStart += systemdWord(arg, false);
  }
  return base::Result<std::string>(
      boost::system::in_place_value,
      fmt::format("[Unit]\n"
                  "Description=brelin-print agent: receipt printers for browser POS pages\n"
                  "\n"
                  "[Service]\n"
                  "ExecStart={}\n"
                  "Restart=on-failure\n"
                  // A start that fails at once (the port still taken, say) is tried again a little later.
                  "RestartSec=5\n"
                  "\n"
                  "[Install]\n"
                  "WantedBy=default.target\n",
                  execStart));
}

ServiceResult installSystemdUnit(const std::vector<std::string>& args) {
  ServiceResult result;
  auto dir = userUnitDirectory();
  if (!dir) {
    result.Err = dir.error();
    return result;
  }
  auto program = ProgramPath();
  if (!program) {
    result.Err = program.error();
    return result;
  }
  auto unit = SystemdUnit(*program, args);
  if (!unit) {
    result.Err = unit.error();
    return result;
  }
  const std::string path = (fs::path(*dir) / kUnitName).string();
  std::error_code ec;
  const bool replacing = fs::exists(path, ec);
  if (auto written = replaceFile(path, std::string(kWrittenBy) + *unit); !written) {
    result.Err = written.error();
    return result;
  }
  result.Steps.push_back("wrote " + path);
  const std::string name(kUnitName);
  // A unit that was there already may be running with the old flags: restart it.
  std::vector<Command> commands{systemctl({"daemon-reload"})};
  if (replacing) {
    commands.push_back(systemctl({"enable", name}));
    commands.push_back(systemctl({"restart", name}));
  } else {
    commands.push_back(systemctl({"enable", "--now", name}));
  }
  if (!runSteps(result, commands)) {
    return result;
  }
  result.Message = fmt::format(
      "Service {} installed and started: it runs at every login and again after a failure. "
      "Its log: journalctl --user -u {}",
      kUnitName, kServiceName);
  return result;
}

ServiceResult uninstallSystemdUnit() {
  ServiceResult result;
  auto dir = userUnitDirectory();
  if (!dir) {
    result.Err = dir.error();
    return result;
  }
  const std::string path = (fs::path(*dir) / kUnitName).string();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    result.Message = fmt::format("No service to remove: {} does not exist", path);
    return result;
  }
  const std::string name(kUnitName);
  const Command remove{"rm", "-f", path};
  const Command reload = systemctl({"daemon-reload"});
  if (!runSteps(result, {systemctl({"disable", "--now", name})}, {remove, reload})) {
    return result;
  }
  if (!fs::remove(path, ec) && ec) {
    result.Err = base::Error::FromCode(ec).Wrap("remove " + path);
    result.Message = byHand({remove, reload});
    return result;
  }
  result.Steps.push_back("removed " + path);
  if (!runSteps(result, {reload})) {
    return result;
  }
  result.Message = fmt::format("Service {} stopped and removed", kUnitName);
  return result;
}

base::Result<std::string> linuxProgramPath() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return base::Error::FromCode(ec).Wrap("readlink /proc/self/exe");
  }
  return base::Result<std::string>(boost::system::in_place_value, self.string());
}

}  // namespace service
