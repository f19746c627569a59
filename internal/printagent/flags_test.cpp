#include "printagent/flags.hpp"

#include <gtest/gtest.h>

namespace printagent {
namespace {

constexpr const char* kUsage =
    "Usage of ./print-agent:\n"
    "  -allow-net string\n"
    "    \tnetworks where network printers may also be, comma-separated CIDRs (203.0.113.0/24, 2001:db8::/32); "
    "default: loopback, private and link-local addresses only\n"
    "  -allow-origin string\n"
    "    \tweb origins allowed to use the agent, comma-separated (https://pos.example.com, https://*.example.com); "
    "default: every origin\n"
    "  -allow-port string\n"
    "    \tnetwork printer ports allowed besides 9100-9109, comma-separated ports and ranges (9200,9300-9310); "
    "the agent's own port never is\n"
    "  -bind string\n"
    "    \tlisten address (127.0.0.1 local only, 0.0.0.0 for LAN) (default \"127.0.0.1\")\n"
    "  -install-cert\n"
    "    \tinstall local CA into OS trust store (macOS keychain / Windows Trusted Root) and exit\n"
    "  -install-service\n"
    "    \tinstall login service running the agent with the other flags (systemd user unit / macOS LaunchAgent) and "
    "exit\n"
    "  -no-tls\n"
    "    \tserve plain HTTP only (legacy local HTTP POS)\n"
    "  -port int\n"
    "    \tlisten port (default 9110)\n"
    "  -tls\n"
    "    \tserve HTTPS with auto self-signed cert (required for HTTPS POS pages) (default true)\n"
    "  -tls-dir string\n"
    "    \tdirectory for TLS cert (default: OS user config dir)\n"
    "  -tls-regen\n"
    "    \tregenerate self-signed cert\n"
    "  -tls-san string\n"
    "    \textra cert SANs (comma-separated IPs/hostnames for LAN/iPad)\n"
    "  -uninstall-cert\n"
    "    \tremove local CA from every trust store that -install-cert writes and exit\n"
    "  -uninstall-service\n"
    "    \tstop and remove the login service and exit\n"
    "  -version\n"
    "    \tprint version and exit\n";

ParseResult parse(std::vector<std::string> rest) {
  rest.insert(rest.begin(), "./print-agent");
  return ParseFlags(rest);
}

TEST(Flags, UsageListsEveryFlagAlphabeticallyWithDefaults) { EXPECT_EQ(Usage("./print-agent"), kUsage); }

TEST(Flags, DefaultsWithoutArguments) {
  const ParseResult r = parse({});
  ASSERT_EQ(r.outcome, ParseOutcome::kOK);
  EXPECT_EQ(r.flags.port, 9110);
  EXPECT_EQ(r.flags.bind, "127.0.0.1");
  EXPECT_TRUE(r.flags.tls);
  EXPECT_FALSE(r.flags.noTLS || r.flags.tlsRegen || r.flags.installCert || r.flags.installService ||
               r.flags.uninstallService || r.flags.version);
  EXPECT_EQ(r.flags.tlsDir, "");
  EXPECT_EQ(r.flags.tlsSAN, "");
  EXPECT_EQ(r.message, "");
}

TEST(Flags, AcceptsEveryValueForm) {
  struct Case {
    std::vector<std::string> args;
    Flags want;
  };
  const auto with = [](auto change) {
    Flags f;
    change(f);
    return f;
  };
  const Case cases[] = {
      {{"-port", "9120"}, with([](Flags& f) { f.port = 9120; })},
      {{"--port=9120"}, with([](Flags& f) { f.port = 9120; })},
      {{"-port=0x23a0"}, with([](Flags& f) { f.port = 9120; })},
      {{"-port", "0X23A0"}, with([](Flags& f) { f.port = 9120; })},
      {{"-port=0o21640"}, with([](Flags& f) { f.port = 9120; })},
      {{"-port=021640"}, with([](Flags& f) { f.port = 9120; })},
      {{"-port=0b10001110100000"}, with([](Flags& f) { f.port = 9120; })},
      {{"-port=9_120"}, with([](Flags& f) { f.port = 9120; })},
      {{"-port=0x_23a0"}, with([](Flags& f) { f.port = 9120; })},
      {{"-port=+9120"}, with([](Flags& f) { f.port = 9120; })},
      {{"-port=-1"}, with([](Flags& f) { f.port = -1; })},
      {{"-port=0"}, with([](Flags& f) { f.port = 0; })},
      {{"-port=-9223372036854775808"}, with([](Flags& f) { f.port = INT64_MIN; })},
      {{"-port=9223372036854775807"}, with([](Flags& f) { f.port = INT64_MAX; })},
      {{"-port", "1", "-port", "2"}, with([](Flags& f) { f.port = 2; })},
      {{"-bind", " 0.0.0.0 "}, with([](Flags& f) { f.bind = " 0.0.0.0 "; })},
      {{"-bind="}, with([](Flags& f) { f.bind = ""; })},
      {{"-bind", "-port"}, with([](Flags& f) { f.bind = "-port"; })},
      {{"-tls-san=a=b,c"}, with([](Flags& f) { f.tlsSAN = "a=b,c"; })},
      {{"-tls-dir", "/tmp/x y"}, with([](Flags& f) { f.tlsDir = "/tmp/x y"; })},
      {{"-no-tls"}, with([](Flags& f) { f.noTLS = true; })},
      {{"--no-tls"}, with([](Flags& f) { f.noTLS = true; })},
      {{"-tls=false"}, with([](Flags& f) { f.tls = false; })},
      {{"-tls=0", "-tls=T"}, with([](Flags& f) { f.tls = true; })},
      {{"-tls=F", "-tls-regen=TRUE", "-install-cert=True", "-version=t"},
       with([](Flags& f) { f.tls = false; f.tlsRegen = true; f.installCert = true; f.version = true; })},
      {{"--install-service", "-uninstall-service=1"},
       with([](Flags& f) { f.installService = true; f.uninstallService = true; })},
      {{"-install-service", "-install-service=false"}, with([](Flags&) {})},
      // A boolean never takes the next argument: "false" is positional and stops parsing.
      {{"-tls", "false", "-no-tls"}, with([](Flags&) {})},
      {{"extra", "-no-tls"}, with([](Flags&) {})},
      {{"-", "-no-tls"}, with([](Flags&) {})},
      {{"", "-no-tls"}, with([](Flags&) {})},
      {{"--", "-no-tls"}, with([](Flags&) {})},
      {{"-no-tls", "--", "-verbose"}, with([](Flags& f) { f.noTLS = true; })},
      {{"-port", "9120", "stop", "-port", "oops"}, with([](Flags& f) { f.port = 9120; })},
  };
  for (const auto& c : cases) {
    const ParseResult r = parse(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    ASSERT_EQ(r.outcome, ParseOutcome::kOK) << label << r.message;
    EXPECT_EQ(r.flags.port, c.want.port) << label;
    EXPECT_EQ(r.flags.bind, c.want.bind) << label;
    EXPECT_EQ(r.flags.tls, c.want.tls) << label;
    EXPECT_EQ(r.flags.noTLS, c.want.noTLS) << label;
    EXPECT_EQ(r.flags.tlsDir, c.want.tlsDir) << label;
    EXPECT_EQ(r.flags.tlsSAN, c.want.tlsSAN) << label;
    EXPECT_EQ(r.flags.tlsRegen, c.want.tlsRegen) << label;
    EXPECT_EQ(r.flags.installCert, c.want.installCert) << label;
    EXPECT_EQ(r.flags.installService, c.want.installService) << label;
    EXPECT_EQ(r.flags.uninstallService, c.want.uninstallService) << label;
    EXPECT_EQ(r.flags.version, c.want.version) << label;
  }
}

TEST(Flags, FlagArgsGiveOnlyWhatDiffersAndReadBackTheSame) {
  struct Case {
    std::vector<std::string> given;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {{}, {}},
      {{"-port", "9110", "-bind", "127.0.0.1", "-tls"}, {}},
      {{"-bind", " 0.0.0.0 ", "-port", "0x23a0", "-no-tls"}, {"-bind= 0.0.0.0 ", "-no-tls", "-port=9120"}},
      {{"-tls=false", "-port=-1", "-bind="}, {"-bind=", "-port=-1", "-tls=false"}},
      {{"-tls-dir", "/srv/my certs", "-tls-san", "a=b,\"c\" $HOME 100%", "-tls-regen"},
       {"-tls-dir=/srv/my certs", "-tls-regen", "-tls-san=a=b,\"c\" $HOME 100%"}},
      {{"-tls-dir", "-port"}, {"-tls-dir=-port"}},
      {{"-bind", "0.0.0.0", "-allow-origin", "https://pos.example.com, https://*.example.com"},
       {"-allow-origin=https://pos.example.com, https://*.example.com", "-bind=0.0.0.0"}},
      {{"-allow-port", "9200, 9300-9310", "-allow-net", "203.0.113.0/24,2001:db8::/32"},
       {"-allow-net=203.0.113.0/24,2001:db8::/32", "-allow-port=9200, 9300-9310"}},
      {{"-install-cert", "-install-service", "-uninstall-service", "-version"},
       {"-install-cert", "-install-service", "-uninstall-service", "-version"}},
      {{"--uninstall-service", "-uninstall-cert"}, {"-uninstall-cert", "-uninstall-service"}},
  };
  for (const auto& c : cases) {
    const ParseResult given = parse(c.given);
    ASSERT_EQ(given.outcome, ParseOutcome::kOK) << given.message;
    EXPECT_EQ(FlagArgs(given.flags), c.args);
    const ParseResult back = parse(FlagArgs(given.flags));
    ASSERT_EQ(back.outcome, ParseOutcome::kOK) << back.message;
    EXPECT_EQ(back.flags, given.flags) << ::testing::PrintToString(c.given);
  }
}

TEST(Flags, ErrorsNameTheProblemThenListUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"-verbose"}, "flag provided but not defined: -verbose"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose"},
      {{"-Port=1"}, "flag provided but not defined: -Port"},
      {{"-version", "-verbose"}, "flag provided but not defined: -verbose"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-bind"}, "flag needs an argument: -bind"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "9110.0"}, "invalid value \"9110.0\" for flag -port: parse error"},
      {{"-port", "0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port", "08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"-port", "_1"}, "invalid value \"_1\" for flag -port: parse error"},
      {{"-port", "1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port", "1_"}, "invalid value \"1_\" for flag -port: parse error"},
      {{"-port", " 1"}, "invalid value \" 1\" for flag -port: parse error"},
      {{"-port", "+-1"}, "invalid value \"+-1\" for flag -port: parse error"},
      {{"-port", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port", "-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
      {{"-port", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range"},
      {{"-port", "0x1ffffffffffffffff"}, "invalid value \"0x1ffffffffffffffff\" for flag -port: value out of range"},
      {{"-port", "a\tb"}, "invalid value \"a\\tb\" for flag -port: parse error"},
      {{"-tls=yes"}, "invalid boolean value \"yes\" for -tls: parse error"},
      {{"-allow-origin", "pos.example.com"},
       "invalid value \"pos.example.com\" for flag -allow-origin: origin \"pos.example.com\" is not "
       "scheme://host[:port] (like https://pos.example.com)"},
      {{"-allow-origin=https://a.example, ftp://b.example"},
       "invalid value \"https://a.example, ftp://b.example\" for flag -allow-origin: origin \"ftp://b.example\" is "
       "not scheme://host[:port] (like https://pos.example.com)"},
      {{"-allow-net", "10.0.0.0/8,8.8.8.8/33"},
       "invalid value \"10.0.0.0/8,8.8.8.8/33\" for flag -allow-net: network \"8.8.8.8/33\" is not an "
       "address/prefix-length (like 192.168.1.0/24 or fd00::/8)"},
      {{"-allow-net=printer.example"},
       "invalid value \"printer.example\" for flag -allow-net: network \"printer.example\" is not an "
       "address/prefix-length (like 192.168.1.0/24 or fd00::/8)"},
      {{"-allow-port", "9200,70000"},
       "invalid value \"9200,70000\" for flag -allow-port: port \"70000\" is not a port or a range of ports "
       "(like 9100 or 9200-9210)"},
      {{"-allow-port=9310-9300"},
       "invalid value \"9310-9300\" for flag -allow-port: port range \"9310-9300\" ends before it starts"},
      {{"-allow-port"}, "flag needs an argument: -allow-port"},
      {{"-no-tls="}, "invalid boolean value \"\" for -no-tls: parse error"},
      {{"-version=TRUE ", "x"}, "invalid boolean value \"TRUE \" for -version: parse error"},
      {{"---port=1"}, "bad flag syntax: ---port=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    const ParseResult r = parse(c.args);
    EXPECT_EQ(r.outcome, ParseOutcome::kError) << c.line;
    EXPECT_EQ(r.message, c.line + "\n" + kUsage);
  }
}

TEST(Flags, HelpInEveryFormListsUsage) {
  for (const std::string arg : {"-h", "--h", "-help", "--help", "-help=1"}) {
    const ParseResult r = parse({"-port=1", arg, "-verbose"});
    EXPECT_EQ(r.outcome, ParseOutcome::kHelp) << arg;
    EXPECT_EQ(r.message, kUsage) << arg;
  }
}

TEST(Flags, UsageNamesTheProgramAsInvoked) {
  EXPECT_TRUE(Usage("/opt/brelin/print-agent").starts_with("Usage of /opt/brelin/print-agent:\n  -allow-net string\n"));
}

}  // namespace
}  // namespace printagent
