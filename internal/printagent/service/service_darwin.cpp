#include "printagent/service/service_darwin.hpp"

#include "base/quote.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <filesystem>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#endif

namespace service {
namespace {

namespace fs = std::filesystem;

struct LaunchAgentFiles {
  std::string plist;  ///< ~/Library/LaunchAgents/LABEL.plist
  std::string log;    ///< ~/Library/Logs/brelin-print-agent.log
};

base::Result<LaunchAgentFiles> launchAgentFiles() {
  ASSIGN_OR_RETURN(const std::string home, homeDirectory());
  const fs::path library = fs::path(home) / "Library";
  return LaunchAgentFiles{(library / "LaunchAgents" / fmt::format("{}.plist", kLaunchAgentLabel)).lexically_normal(),
                          (library / "Logs" / fmt::format("{}.log", kServiceName)).lexically_normal()};
}

// The user's GUI session, where LaunchAgents run, and the agent's service in it.
std::string guiDomain() { return fmt::format("gui/{}", ::getuid()); }
Command bootout() { return {"launchctl", "bootout", fmt::format("{}/{}", guiDomain(), kLaunchAgentLabel)}; }

// Text for a <string> or <key>: markup characters as entities; a carriage return as a
// reference, which XML would otherwise read as a line feed.
base::Result<std::string> xmlText(const std::string_view whole) {
  std::string_view text = whole;
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const base::DecodedRune decoded = base::DecodeRune(text);
    const char32_t rune = decoded.rune;
    const bool invalid = (rune == base::kInvalidRune && decoded.width == 1) || rune == 0xFFFE || rune == 0xFFFF ||
                         (rune < 0x20 && rune != '\t' && rune != '\n' && rune != '\r');
    if (invalid) {
      return base::Error(fmt::format("a property list cannot hold the text {}", base::Quote(whole)));
    }
    switch (rune) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out.append(text.substr(0, decoded.width));
    }
    text.remove_prefix(decoded.width);
  }
  return base::Result<std::string>(boost::system::in_place_value, std::move(out));
}

}  // namespace

base::Result<std::string> LaunchAgentPlist(std::string_view label, const std::vector<std::string>& programArguments,
                                           std::string_view logPath) {
  ASSIGN_OR_RETURN(const std::string labelText, xmlText(label));
  ASSIGN_OR_RETURN(const std::string logText, xmlText(logPath));
  std::string arguments;
  for (const std::string& argument : programArguments) {
    ASSIGN_OR_RETURN(const std::string text, xmlText(argument));
    arguments += fmt::format("\t\t<string>{}</string>\n", text);
  }
  return base::Result<std::string>(
      boost::system::in_place_value,
      fmt::format(
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
          "<plist version=\"1.0\">\n"
          "<dict>\n"
          "\t<key>Label</key>\n"
          "\t<string>{0}</string>\n"
          "\t<key>ProgramArguments</key>\n"
          "\t<array>\n"
          "{1}"
          "\t</array>\n"
          "\t<key>RunAtLoad</key>\n"
          "\t<true/>\n"
          "\t<key>KeepAlive</key>\n"
          "\t<dict>\n"
          "\t\t<key>SuccessfulExit</key>\n"
          "\t\t<false/>\n"
          "\t</dict>\n"
          "\t<key>StandardOutPath</key>\n"
          "\t<string>{2}</string>\n"
          "\t<key>StandardErrorPath</key>\n"
          "\t<string>{2}</string>\n"
          "</dict>\n"
          "</plist>\n",
          labelText, arguments, logText));
}

ServiceResult installLaunchAgent(const std::vector<std::string>& args) {
  ServiceResult result;
  auto files = launchAgentFiles();
  if (!files) {
    result.Err = files.error();
    return result;
  }
  auto program = ProgramPath();
  if (!program) {
    result.Err = program.error();
    return result;
  }
  std::vector<std::string> programArguments{*program};
  programArguments.insert(programArguments.end(), args.begin(), args.end());
  auto plist = LaunchAgentPlist(kLaunchAgentLabel, programArguments, files->log);
  if (!plist) {
    result.Err = plist.error();
    return result;
  }
  // launchd opens the log but makes no directory for it.
  std::error_code ec;
  fs::create_directories(fs::path(files->log).parent_path(), ec);
  if (fs::exists(files->plist, ec)) {
    // The earlier service goes first; when it was not loaded, bootout fails and that is fine.
    const Command out = bootout();
    result.Steps.push_back("command: " + shellLine(out));
    static_cast<void>(runStep(out));
  }
  if (auto written = replaceFile(files->plist, *plist); !written) {
    result.Err = written.error();
    return result;
  }
  result.Steps.push_back("wrote " + files->plist);
  if (!runSteps(result, {{"launchctl", "bootstrap", guiDomain(), files->plist}})) {
    return result;
  }
  result.Message =
      fmt::format("Service {} installed and started: it runs at every login and again after a failure. Its log: {}",
                  kLaunchAgentLabel, files->log);
  return result;
}

ServiceResult uninstallLaunchAgent() {
  ServiceResult result;
  auto files = launchAgentFiles();
  if (!files) {
    result.Err = files.error();
    return result;
  }
  std::error_code ec;
  if (!fs::exists(files->plist, ec)) {
    result.Message = fmt::format("No service to remove: {} does not exist", files->plist);
    return result;
  }
  // A service that is not loaded makes bootout fail; the file goes all the same.
  const Command out = bootout();
  result.Steps.push_back("command: " + shellLine(out));
  static_cast<void>(runStep(out));
  if (!fs::remove(files->plist, ec) && ec) {
    result.Err = base::Error::FromCode(ec).Wrap("remove " + files->plist);
    result.Message = byHand({{"rm", "-f", files->plist}});
    return result;
  }
  result.Steps.push_back("removed " + files->plist);
  result.Message = fmt::format("Service {} stopped and removed", kLaunchAgentLabel);
  return result;
}

base::Result<std::string> darwinProgramPath() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string path(size, '\0');
  if (_NSGetExecutablePath(path.data(), &size) != 0) {
    return base::Error("cannot find the running program");
  }
  path.resize(path.find('\0'));
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) {
    return base::Error::FromCode(ec).Wrap(path);
  }
  return base::Result<std::string>(boost::system::in_place_value, resolved.string());
#else
  return base::Error("the running program is found this way only on macOS");
#endif
}

}  // namespace service
