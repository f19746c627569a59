#include "printagent/service/service.hpp"
#include "printagent/service/service_darwin.hpp"
#include "printagent/service/service_linux.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

namespace service {
namespace {

namespace fs = std::filesystem;
using ::testsupport::modeOf;
using ::testsupport::readFile;
using ::testsupport::ScopedEnv;
using ::testsupport::TempDir;
using testing::HasSubstr;

TEST(SystemdWord, QuotesWhatSystemdWouldReadOtherwise) {
  struct Case {
    std::string word;
    bool program;
    std::string want;
  };
  const Case cases[] = {
      {"/usr/bin/print-agent", true, "/usr/bin/print-agent"},
      {"-bind=0.0.0.0", false, "-bind=0.0.0.0"},
      {"-tls-san=a,b@c:1+2", false, "-tls-san=a,b@c:1+2"},
      {"/opt/my apps/print-agent", true, "\"/opt/my apps/print-agent\""},
      {"-tls-dir=/srv/my certs", false, "\"-tls-dir=/srv/my certs\""},
      {"say \"hi\"", false, "\"say \\\"hi\\\"\""},
      {"a\\b", false, "\"a\\\\b\""},
      {"it's", false, "\"it's\""},
      {"100%", false, "\"100%%\""},
      {"/opt/100%/print-agent", true, "\"/opt/100%%/print-agent\""},
      {"$HOME", false, "\"$$HOME\""},
      {"${HOME}", false, "\"$${HOME}\""},
      {"/opt/$x/print-agent", true, "\"/opt/$x/print-agent\""},
      {";", false, "\";\""},
      {"", false, "\"\""},
      {"a\tb\nc\x7f", false, "\"a\\x09b\\x0ac\\x7f\""},
      {"\xe4\xb8\xad\xe6\x96\x87", false, "\"\xe4\xb8\xad\xe6\x96\x87\""},
      {"a\xff" "b", false, "\"a\\xffb\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(systemdWord(c.word, c.program), c.want) << c.word;
  }
}

TEST(SystemdUnit, RunsTheProgramWithItsArgumentsAndRestartsOnFailure) {
  const auto unit = SystemdUnit("/opt/my apps/print-agent", {"-bind=0.0.0.0", "-tls-san=100% $x"});
  ASSERT_TRUE(unit.has_value()) << unit.error().message();
  EXPECT_EQ(*unit,
            "[Unit]\n"
            "Description=brelin-print agent: receipt printers for browser POS pages\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/opt/my apps/print-agent\" -bind=0.0.0.0 \"-tls-san=100%% $$x\"\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(SystemdUnit, RefusesProgramPathsSystemdCannotRun) {
  for (const std::string path : {"print-agent", "", "/opt/\"x\"/print-agent", "/opt/it's/print-agent",
                                 "/opt/a\\b/print-agent", "/opt/a\nb/print-agent"}) {
    const auto unit = SystemdUnit(path, {});
    EXPECT_FALSE(unit.has_value()) << path;
  }
}

TEST(LaunchAgentPlist, EscapesMarkupAndRefusesWhatXMLCannotCarry) {
  const auto plist = LaunchAgentPlist("com.example.x", {"/Applications/A & B/print-agent", "-tls-san=<a>,b\r"},
                                      "/Users/x/Library/Logs/x.log");
  ASSERT_TRUE(plist.has_value()) << plist.error().message();
  EXPECT_THAT(*plist, HasSubstr("\t\t<string>/Applications/A &amp; B/print-agent</string>\n"
                                "\t\t<string>-tls-san=&lt;a&gt;,b&#13;</string>\n"));
  for (const std::string& bad : {std::string("a\x01"), std::string("a\xff"), std::string("\xef\xbf\xbe")}) {
    EXPECT_FALSE(LaunchAgentPlist("com.example.x", {"/p", bad}, "/l").has_value()) << bad;
  }
  EXPECT_FALSE(LaunchAgentPlist("com.example.x", {"/p"}, "/l\x02").has_value());
}

TEST(ShellLine, QuotesOnlyWordsTheShellWouldChange) {
  EXPECT_EQ(shellLine({"systemctl", "--user", "enable", "--now", "brelin-print-agent.service"}),
            "systemctl --user enable --now brelin-print-agent.service");
  EXPECT_EQ(shellLine({"rm", "-f", "/home/a b/it's $x", ""}), "rm -f '/home/a b/it'\\''s $x' ''");
}

TEST(ServiceSystem, TheTestVariableChoosesOtherwiseTheBuildsOwn) {
#if defined(__APPLE__)
  const System own = System::kDarwin;
#else
  const System own = System::kLinux;
#endif
  {
    const ScopedEnv unset("PRINT_AGENT_TEST_SERVICE_SYSTEM", nullptr);
    EXPECT_EQ(ServiceSystem(), own);
  }
  const std::pair<const char*, System> cases[] = {
      {"darwin", System::kDarwin}, {"linux", System::kLinux}, {"windows", own}};
  for (const auto& [name, want] : cases) {
    const ScopedEnv chosen("PRINT_AGENT_TEST_SERVICE_SYSTEM", name);
    EXPECT_EQ(ServiceSystem(), want) << name;
  }
}

TEST(UserUnitDirectory, FollowsAnAbsoluteXDGConfigHomeElseHome) {
  const ScopedEnv home("HOME", "/home/cashier");
  {
    const ScopedEnv xdg("XDG_CONFIG_HOME", "/srv/config/");
    EXPECT_EQ(*userUnitDirectory(), "/srv/config/systemd/user");
  }
  for (const char* ignored : {"relative/config", "", static_cast<const char*>(nullptr)}) {
    const ScopedEnv xdg("XDG_CONFIG_HOME", ignored);
    EXPECT_EQ(*userUnitDirectory(), "/home/cashier/.config/systemd/user");
  }
  const ScopedEnv noXDG("XDG_CONFIG_HOME", nullptr);
  const ScopedEnv noHome("HOME", nullptr);
  ASSERT_FALSE(userUnitDirectory().has_value());
  EXPECT_EQ(userUnitDirectory().error().message(), "$HOME is not defined");
}

TEST(ReplaceFile, WritesWholeFilesReadableByAllAndMakesDirectories) {
  const TempDir root;
  const mode_t old = ::umask(077);
  const std::string path = (root / "a" / "b" / "x.service").string();
  ASSERT_TRUE(replaceFile(path, "first\n").has_value());
  ASSERT_TRUE(replaceFile(path, "second\n").has_value());
  ::umask(old);
  EXPECT_EQ(readFile(path), "second\n");
  EXPECT_EQ(modeOf(path), 0644U);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // A directory in the way: the rename fails, the temporary file goes.
  fs::create_directories(root / "taken" / "inside");
  const auto refused = replaceFile((root / "taken").string(), "x\n");
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(), HasSubstr("write " + (root / "taken").string() + ": "));
  EXPECT_FALSE(fs::exists(root / "taken.tmp"));
}

}  // namespace
}  // namespace service
