// The real agent installing and removing itself as a login service. Stand-ins for systemctl and
// launchctl record their arguments; systemd's own tools check the unit and python3's plistlib
// reads the LaunchAgent back.

#include "harness.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace agenttest {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kUnitName = "brelin-print-agent.service";
constexpr const char* kLabel = "com.brelin-print.agent";
// Certificate names that need every kind of quoting in a unit file.
constexpr const char* kAwkwardSAN = "shop pc,\"till\" 1,a\\b,50% off,$HOME;x,\xe6\x94\xb6\xe9\x93\xb6\xe5\x8f\xb0";

// The first path this user may execute, or an empty string, on which the caller skips its systemd
// checks. Distributions put these programs in different directories.
std::string firstExisting(std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    if (::access(path, X_OK) == 0) {
      return path;
    }
  }
  return {};
}

// The arguments of a "Command Line:" that systemd prints: words split at blanks, double-quoted
// ones with C escapes (octal for other bytes).
std::vector<std::string> systemdWords(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    std::string word;
    // A bare word runs to the next blank. For the last one find gives npos, and substr cuts the
    // oversized count to what is left of the line.
    if (line[i] != '"') {
      const std::size_t end = line.find(' ', i);
      word = line.substr(i, end - i);
      i = end == std::string::npos ? line.size() : end + 1;
      words.push_back(word);
      continue;
    }
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] != '\\') {
        word += line[i];
        continue;
      }
      const char c = line[++i];
      // Three octal digits make one byte: \346 is 230, or 0xe6, the first byte of a Chinese
      // character in UTF-8. The index moves by 2 here and by 1 in the loop header, past all three
      // digits.
      if (c >= '0' && c <= '7') {
        word += static_cast<char>(std::stoi(line.substr(i, 3), nullptr, 8));
        i += 2;
      } else {
        // Other escaped characters, such as the quote and the backslash, stand for themselves.
        word += c == 't' ? '\t' : c == 'n' ? '\n' : c;
      }
    }
    i += 2;  // the closing quote and the blank
    words.push_back(word);
  }
  return words;
}

class ServiceInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // The blank makes the unit and plist paths need quoting wherever they appear in a shell
    // command.
    home_ = tmp_.path() + "/cashier home";
    fs::create_directories(home_);
    // The agent runs from a directory whose name needs quoting and escaping in a unit.
    program_ = tmp_.path() + "/my apps $1 100%/print-agent";
    fs::create_directories(fs::path(program_).parent_path());
    // A copy, because the installed service has to name the program at the path it was started
    // from, and the build's own path need not hold any awkward characters.
    fs::copy_file(agentBinary(), program_);
    // Both are recorded whichever system a test picks, so a call to the wrong one shows up in
    // calls().
    programs_.record("systemctl");
    programs_.record("launchctl");
  }

  /// Makes the stand-in answer with the output and the exit status given.
  void standIn(const std::string& name, int status, const std::string& output) const {
    programs_.respond(name, status, output);
  }

  /// The calls the stand-ins have seen since the last look, each as "NAME [ARG] [ARG]...".
  std::vector<std::string> calls() const {
    // The brackets show where arguments begin and end: a path with a blank stays inside one pair,
    // while a wrongly split one would show two.
    std::vector<std::string> lines;
    for (const FakePrograms::Argv& argv : programs_.calls()) {
      std::string line = argv.front();
      for (std::size_t i = 1; i < argv.size(); ++i) {
        line += " [" + argv[i] + "]";
      }
      lines.push_back(line);
    }
    // Clearing here lets a test call calls() just to drop what a preparing step did.
    programs_.clearCalls();
    return lines;
  }

  /// Runs the copied agent with HOME, the stand-ins and the service system; the log comes back
  /// as messages without the start line.
  struct Run {
    int status;
    std::vector<std::string> log;
  };
  Run agent(std::vector<std::string> args, const std::string& system = "linux") const {
    // The program is started by its full path, so PATH, which is replaced below, plays no part in
    // finding it.
    args.insert(args.begin(), program_);
    // Standard error is merged in because the log is read from the output. The empty
    // XDG_CONFIG_HOME unsets the variable; otherwise the developer's own setting could lead the
    // files away from the paths under home_ that the tests look at.
    const CommandOutput out =
        runCommand(args, true,
                   {{"HOME", home_},
                    {"XDG_CONFIG_HOME", ""},
                    {"PATH", programs_.searchPath()},
                    {"PRINT_AGENT_TEST_SERVICE_SYSTEM", system}});
    std::vector<std::string> log = withoutLogStamps(out.out);
    EXPECT_FALSE(log.empty());
    // EXPECT_FALSE does not end the function, so the guard is needed before front() is used.
    if (!log.empty()) {
      EXPECT_THAT(log.front(), HasSubstr("[brelin-print] starting v"));
      log.erase(log.begin());
    }
    return {out.status, log};
  }

  // These three helpers spell out where the files are expected, independently of what the agent
  // reports.
  [[nodiscard]] std::string unitPath() const { return home_ + "/.config/systemd/user/" + kUnitName; }
  [[nodiscard]] std::string plistPath() const { return home_ + "/Library/LaunchAgents/" + kLabel + ".plist"; }
  [[nodiscard]] std::string certDir() const { return home_ + "/.config/brelin-print-agent"; }

  TempDir tmp_;
  FakePrograms programs_;
  std::string home_;
  std::string program_;
};

TEST_F(ServiceInstall, SystemdUnitRunsTheAgentWithTheFlagsGiven) {
  // The flags are written in another form than they come back: 0x23a0 is 2*4096 + 3*256 + 10*16 =
  // 9120, so the unit must say -port=9120. It must also name the certificate directory, which is
  // not given here.
  const Run run = agent({"-install-service", "-bind", "0.0.0.0", "-port", "0x23a0", "-tls-san", kAwkwardSAN});
  ASSERT_EQ(run.status, 0) << testing::PrintToString(run.log);
  // Fatal, because the lines below index the log up to 3.
  ASSERT_EQ(run.log.size(), 4U) << testing::PrintToString(run.log);
  EXPECT_EQ(run.log[0], "[brelin-print] wrote " + unitPath());
  EXPECT_EQ(run.log[1], "[brelin-print] command: systemctl --user daemon-reload");
  EXPECT_EQ(run.log[2], "[brelin-print] command: systemctl --user enable --now brelin-print-agent.service");
  EXPECT_EQ(run.log[3],
            "[brelin-print] Service brelin-print-agent.service installed and started: it runs at every login and "
            "again after a failure. Its log: journalctl --user -u brelin-print-agent");
  EXPECT_THAT(calls(), ElementsAre("systemctl [--user] [daemon-reload]",
                                   "systemctl [--user] [enable] [--now] [brelin-print-agent.service]"));
  // The line feeds on both sides make the match cover a whole line of the unit.
  EXPECT_THAT(readFile(unitPath()), HasSubstr("\nRestart=on-failure\n"));
  EXPECT_THAT(readFile(unitPath()), HasSubstr("\nWantedBy=default.target\n"));

  // systemd accepts the unit; it also finds the program at its path with the blank in it.
  const std::string analyze = firstExisting({"/usr/bin/systemd-analyze", "/bin/systemd-analyze"});
  const std::string systemd = firstExisting({"/lib/systemd/systemd", "/usr/lib/systemd/systemd"});
  // The skip comes after the checks that need no systemd, so those still count on a machine
  // without it.
  if (analyze.empty() || systemd.empty()) {
    GTEST_SKIP() << "systemd is not installed";
  }
  const CommandOutput verify = runCommand({analyze, "verify", unitPath()}, true);
  EXPECT_EQ(verify.status, 0) << verify.out;
  // Verify can warn and still exit with 0, so its output must be empty as well.
  EXPECT_EQ(verify.out, "");

  // systemd's own reading of ExecStart gives back every argument. Its test mode refuses root,
  // so it runs as nobody on a readable copy of the unit.
  TempDir units;
  // A TempDir is open to its owner only; another user needs read and search rights to find the
  // unit in it.
  fs::permissions(units.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  fs::copy_file(unitPath(), units.path() + "/" + kUnitName);
  fs::permissions(units.path() + "/" + kUnitName, fs::perms::owner_read | fs::perms::owner_write |
                                                      fs::perms::group_read | fs::perms::others_read);
  // The colon at the end of SYSTEMD_UNIT_PATH keeps systemd's usual directories behind this one,
  // so other units can still be found.
  std::vector<std::string> dump{"env", "HOME=/", "SYSTEMD_UNIT_PATH=" + units.path() + ":", systemd, "--test",
                                "--system", std::string("--unit=") + kUnitName, "--log-target=console"};
  // Put in front of env, so that setpriv drops root first and everything after it runs without
  // those rights. Without root the dump runs as the current user.
  if (::geteuid() == 0) {
    dump.insert(dump.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  }
  const CommandOutput dumped = runCommand(dump, true);
  // The dump covers many units. The search for the command line starts at this unit's heading, so
  // that it cannot pick up the command of a unit listed earlier.
  const std::size_t unit = dumped.out.find(std::string("-> Unit ") + kUnitName + ":");
  ASSERT_NE(unit, std::string::npos) << dumped.out.substr(0, 2000);
  const std::string marker = "Command Line: ";
  const std::size_t line = dumped.out.find(marker, unit);
  ASSERT_NE(line, std::string::npos);
  const std::size_t start = line + marker.size();
  // systemd shows the arguments before it turns each $$ into $ when it starts the program.
  EXPECT_THAT(systemdWords(dumped.out.substr(start, dumped.out.find('\n', start) - start)),
              ElementsAre(program_, "-bind=0.0.0.0", "-port=9120", "-tls-dir=" + certDir(),
                          "-tls-san=shop pc,\"till\" 1,a\\b,50% off,$$HOME;x,\xe6\x94\xb6\xe9\x93\xb6\xe5\x8f\xb0"));
}

TEST_F(ServiceInstall, InstallingAgainReplacesTheFlagsAndRestarts) {
  ASSERT_EQ(agent({"-install-service", "-bind", "0.0.0.0"}).status, 0);
  // Drops the calls of the first install, so that the list below holds those of the second alone.
  calls();
  const Run again = agent({"-install-service", "-port", "9130", "-tls-dir", "relative certs"});
  ASSERT_EQ(again.status, 0) << testing::PrintToString(again.log);
  // Enabling with --now would leave a service that already runs as it is, with its old flags; the
  // restart is what brings in the new ones.
  EXPECT_THAT(calls(), ElementsAre("systemctl [--user] [daemon-reload]",
                                   "systemctl [--user] [enable] [brelin-print-agent.service]",
                                   "systemctl [--user] [restart] [brelin-print-agent.service]"));
  const std::string unit = readFile(unitPath());
  // The second install did not pass -bind: flags are replaced as a set, not merged with those of
  // the earlier install.
  EXPECT_THAT(unit, Not(HasSubstr("-bind")));
  // A relative certificate directory is taken from where the install ran (the test's own).
  EXPECT_THAT(unit, HasSubstr(" -port=9130 \"-tls-dir=" + (fs::current_path() / "relative certs").string() + "\"\n"));
}

TEST_F(ServiceInstall, UninstallStopsAndRemovesTheUnitOnce) {
  ASSERT_EQ(agent({"-install-service"}).status, 0);
  calls();
  const Run removed = agent({"-uninstall-service"});
  ASSERT_EQ(removed.status, 0) << testing::PrintToString(removed.log);
  // The order matters: the unit is disabled and stopped while its file still exists, and the
  // reload follows the removal so that systemd forgets it.
  EXPECT_THAT(removed.log, ElementsAre("[brelin-print] command: systemctl --user disable --now brelin-print-agent.service",
                                       "[brelin-print] removed " + unitPath(),
                                       "[brelin-print] command: systemctl --user daemon-reload",
                                       "[brelin-print] Service brelin-print-agent.service stopped and removed"));
  EXPECT_THAT(calls(), ElementsAre("systemctl [--user] [disable] [--now] [brelin-print-agent.service]",
                                   "systemctl [--user] [daemon-reload]"));
  EXPECT_FALSE(fs::exists(unitPath()));

  // Removing a service that is not there counts as success and does not call systemctl at all.
  const Run nothing = agent({"-uninstall-service"});
  EXPECT_EQ(nothing.status, 0);
  EXPECT_THAT(nothing.log, ElementsAre("[brelin-print] No service to remove: " + unitPath() + " does not exist"));
  EXPECT_THAT(calls(), ElementsAre());
}

TEST_F(ServiceInstall, AFailedStepHandsOverTheCommandsToRunByHand) {
  // Holds for the rest of the test, so the uninstall further down meets the same failure.
  standIn("systemctl", 1, "Failed to connect to bus: No medium found");
  const Run run = agent({"-install-service"});
  EXPECT_EQ(run.status, 1);
  // The agent stops at the first failed step and does not try enable. The commands it hands over
  // begin with the step that failed and go through to the end.
  EXPECT_THAT(run.log, ElementsAre("[brelin-print] wrote " + unitPath(),
                                   "[brelin-print] command: systemctl --user daemon-reload",
                                   "[brelin-print] Run by hand:",
                                   "systemctl --user daemon-reload && systemctl --user enable --now "
                                   "brelin-print-agent.service",
                                   "[brelin-print] install service failed: systemctl --user daemon-reload: Failed to "
                                   "connect to bus: No medium found: exit status 1"));
  // The unit stays in place, since the commands to run by hand depend on it.
  EXPECT_TRUE(fs::exists(unitPath()));

  const Run uninstall = agent({"-uninstall-service"});
  EXPECT_EQ(uninstall.status, 1);
  // Keeps size() - 2 below from wrapping around on a short log. The last entry is the error, and
  // the one before it holds the commands.
  ASSERT_GE(uninstall.log.size(), 2U);
  EXPECT_EQ(uninstall.log[uninstall.log.size() - 2],
            "systemctl --user disable --now brelin-print-agent.service && rm -f '" + unitPath() +
                "' && systemctl --user daemon-reload");
  // Nothing is deleted when the service could not be stopped; the rm is part of the commands
  // handed over.
  EXPECT_TRUE(fs::exists(unitPath()));
}

TEST_F(ServiceInstall, ModesRunOneAtATime) {
  // The pairs mix service and certificate modes and put the uninstall flag first in some, so that
  // no order lets one mode win.
  for (const auto& args : {std::vector<std::string>{"-install-service", "-install-cert"},
                           std::vector<std::string>{"-uninstall-service", "-install-service"},
                           std::vector<std::string>{"-uninstall-cert", "-install-service"},
                           std::vector<std::string>{"-install-cert", "-uninstall-cert"}}) {
    const Run run = agent(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.log, ElementsAre("install-cert, uninstall-cert, install-service and uninstall-service run one at "
                                     "a time"));
  }
  // The refusal has to come before any work: no service command, no unit and no certificate
  // directory.
  EXPECT_THAT(calls(), ElementsAre());
  EXPECT_FALSE(fs::exists(unitPath()));
  EXPECT_FALSE(fs::exists(certDir()));
}

TEST_F(ServiceInstall, LaunchAgentRunsTheAgentAtLoadAndAfterFailures) {
  // launchd's domain for the graphical login session of this user.
  const std::string domain = "gui/" + std::to_string(::getuid());
  const Run run = agent({"-install-service", "-bind", "0.0.0.0", "-tls-san", "a&b <c>,\xe6\x94\xb6"}, "darwin");
  ASSERT_EQ(run.status, 0) << testing::PrintToString(run.log);
  const std::string log = home_ + "/Library/Logs/brelin-print-agent.log";
  EXPECT_THAT(run.log, ElementsAre("[brelin-print] wrote " + plistPath(),
                                   "[brelin-print] command: launchctl bootstrap " + domain + " '" + plistPath() + "'",
                                   "[brelin-print] Service com.brelin-print.agent installed and started: it runs at "
                                   "every login and again after a failure. Its log: " + log));
  // The quotes around the path in the log are for a shell; the argument itself arrives without
  // them.
  EXPECT_THAT(calls(), ElementsAre("launchctl [bootstrap] [" + domain + "] [" + plistPath() + "]"));
  // SetUp makes nothing but the home directory, so the install must have created the log's
  // directory.
  EXPECT_TRUE(fs::is_directory(fs::path(log).parent_path()));

  // Reads the plist with an independent parser. Sorted keys give the text a fixed order, so it can
  // be compared as a string, and a Python error ends up in the output shown on failure.
  const auto readBack = [&] {
    const CommandOutput read = runCommand(
        {"python3", "-c",
         "import json, plistlib, sys\n"
         "print(json.dumps(plistlib.load(open(sys.argv[1], 'rb')), sort_keys=True, ensure_ascii=False))",
         plistPath()},
        true);
    EXPECT_EQ(read.status, 0) << read.out;
    return read.out;
  };
  // SuccessfulExit false makes launchd start the agent again after a failure but not after a
  // normal exit.
  EXPECT_EQ(readBack(), "{\"KeepAlive\": {\"SuccessfulExit\": false}, \"Label\": \"com.brelin-print.agent\", "
                        "\"ProgramArguments\": [\"" + program_ + "\", \"-bind=0.0.0.0\", \"-tls-dir=" + certDir() +
                            "\", \"-tls-san=a&b <c>,\xe6\x94\xb6\"], \"RunAtLoad\": true, \"StandardErrorPath\": \"" +
                            log + "\", \"StandardOutPath\": \"" + log + "\"}\n");

  // Installed again: the old service goes out first, the new flags come in.
  ASSERT_EQ(agent({"-install-service", "-port", "9130"}, "darwin").status, 0);
  // launchd does not load a label that is already loaded, so the old service has to go out before
  // the new one comes in.
  EXPECT_THAT(calls(), ElementsAre("launchctl [bootout] [" + domain + "/com.brelin-print.agent]",
                                   "launchctl [bootstrap] [" + domain + "] [" + plistPath() + "]"));
  // The match runs from the program straight to -port, so a -bind left over from the first install
  // would break it.
  EXPECT_THAT(readBack(), HasSubstr("\"ProgramArguments\": [\"" + program_ + "\", \"-port=9130\", \"-tls-dir="));

  const Run removed = agent({"-uninstall-service"}, "darwin");
  EXPECT_EQ(removed.status, 0);
  // One call is enough here; the reload that follows a removal under systemd has no counterpart.
  EXPECT_THAT(calls(), ElementsAre("launchctl [bootout] [" + domain + "/com.brelin-print.agent]"));
  EXPECT_FALSE(fs::exists(plistPath()));
}

}  // namespace
}  // namespace agenttest
