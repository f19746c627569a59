#include "printagent/flags.hpp"

#include "base/quote.hpp"
#include "printagent/origin_policy.hpp"
#include "printagent/printer/destinations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

namespace printagent {
namespace {

enum class Kind { kInt, kString, kBool };

// A check of a string flag's value: the reason it is refused, or nothing.
using ValueCheck = std::optional<std::string> (*)(std::string_view value);

// The reason a parse failed, or nothing.
template <class T>
std::optional<std::string> refusal(const base::Result<T>& parsed) {
  return parsed ? std::nullopt : std::optional<std::string>(parsed.error().message());
}

std::optional<std::string> checkOriginList(std::string_view value) { return refusal(OriginPolicy::parse(value)); }

std::optional<std::string> checkNetworkList(std::string_view value) { return refusal(printer::parseNetworks(value)); }

std::optional<std::string> checkPortList(std::string_view value) { return refusal(printer::parsePorts(value)); }

struct FlagSpec {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string_view defaultText;  // empty when the default is the type's zero value
  ValueCheck check = nullptr;    // string flags whose values have a syntax of their own
};

// Kept in alphabetical order: the usage listing prints them in this order.
constexpr std::array<FlagSpec, 15> kFlags{{
    {"allow-net", Kind::kString,
     "networks where network printers may also be, comma-separated CIDRs (203.0.113.0/24, 2001:db8::/32); "
     "default: loopback, private and link-local addresses only",
     "", &checkNetworkList},
    {"allow-origin", Kind::kString,
     "web origins allowed to use the agent, comma-separated (https://pos.example.com, https://*.example.com); "
     "default: every origin",
     "", &checkOriginList},
    {"allow-port", Kind::kString,
     "network printer ports allowed besides 9100-9109, comma-separated ports and ranges (9200,9300-9310); "
     "the agent's own port never is",
     "", &checkPortList},
    {"bind", Kind::kString, "listen address (127.0.0.1 local only, 0.0.0.0 for LAN)", "127.0.0.1"},
    {"install-cert", Kind::kBool,
     "install local CA into OS trust store (macOS keychain / Windows Trusted Root) and exit", ""},
    {"install-service", Kind::kBool,
     "install login service running the agent with the other flags (systemd user unit / macOS LaunchAgent) and exit",
     ""},
    {"no-tls", Kind::kBool, "serve plain HTTP only (legacy local HTTP POS)", ""},
    {"port", Kind::kInt, "listen port", "9110"},
    {"tls", Kind::kBool, "serve HTTPS with auto self-signed cert (required for HTTPS POS pages)", "true"},
    {"tls-dir", Kind::kString, "directory for TLS cert (default: OS user config dir)", ""},
    {"tls-regen", Kind::kBool, "regenerate self-signed cert", ""},
    {"tls-san", Kind::kString, "extra cert SANs (comma-separated IPs/hostnames for LAN/iPad)", ""},
    {"uninstall-cert", Kind::kBool, "remove local CA from every trust store that -install-cert writes and exit", ""},
    {"uninstall-service", Kind::kBool, "stop and remove the login service and exit", ""},
    {"version", Kind::kBool, "print version and exit", ""},
}};

const FlagSpec* findFlag(std::string_view name) {
  const auto it = std::find_if(kFlags.begin(), kFlags.end(), [&](const FlagSpec& f) { return f.name == name; });
  return it == kFlags.end() ? nullptr : &*it;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Underscores may only separate digits (or follow a base prefix).
bool underscoreOK(std::string_view s) {
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  return saw != '_';
}

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

struct UintParse {
  std::uint64_t value = 0;
  std::optional<std::string_view> error;
};

UintParse parseUint64(std::string_view s) {
  if (s.empty()) {
    return {0, kParseError};
  }
  const std::string_view original = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = kMax / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return {0, kParseError};
    }
    if (d >= base) {
      return {0, kParseError};
    }
    if (n >= cutoff) {
      return {kMax, kRangeError};
    }
    n *= base;
    const std::uint64_t n1 = n + d;
    if (n1 < n) {
      return {kMax, kRangeError};
    }
    n = n1;
  }
  if (underscores && !underscoreOK(original)) {
    return {0, kParseError};
  }
  return {n, std::nullopt};
}

}  // namespace

IntParse parseInt64(std::string_view text) {
  if (text.empty()) {
    return {0, std::string(kParseError)};
  }
  std::string_view digits = text;
  bool negative = false;
  if (digits[0] == '+') {
    digits.remove_prefix(1);
  } else if (digits[0] == '-') {
    negative = true;
    digits.remove_prefix(1);
  }
  const UintParse u = parseUint64(digits);
  if (u.error && *u.error != kRangeError) {
    return {0, std::string(*u.error)};
  }
  constexpr std::uint64_t kCutoff = std::uint64_t{1} << 63;
  if (!negative && u.value >= kCutoff) {
    return {std::numeric_limits<std::int64_t>::max(), std::string(kRangeError)};
  }
  if (negative && u.value > kCutoff) {
    return {std::numeric_limits<std::int64_t>::min(), std::string(kRangeError)};
  }
  if (negative) {
    return {static_cast<std::int64_t>(0 - u.value), std::nullopt};
  }
  return {static_cast<std::int64_t>(u.value), std::nullopt};
}

std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) {
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) {
      return false;
    }
  }
  return std::nullopt;
}

std::string Usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const FlagSpec& f : kFlags) {
    out += fmt::format("  -{}", f.name);
    if (f.kind == Kind::kInt) {
      out += " int";
    } else if (f.kind == Kind::kString) {
      out += " string";
    }
    out += "\n    \t";
    out += f.help;
    if (!f.defaultText.empty()) {
      out += f.kind == Kind::kString ? fmt::format(" (default {})", base::Quote(f.defaultText))
                                     : fmt::format(" (default {})", f.defaultText);
    }
    out += '\n';
  }
  return out;
}

namespace {

// Stores one parsed value into the settings.
void assign(Flags& flags, std::string_view name, std::int64_t i, const std::string& s, bool b) {
  if (name == "allow-net") flags.allowNet = s;
  else if (name == "allow-origin") flags.allowOrigin = s;
  else if (name == "allow-port") flags.allowPort = s;
  else if (name == "port") flags.port = i;
  else if (name == "bind") flags.bind = s;
  else if (name == "tls") flags.tls = b;
  else if (name == "no-tls") flags.noTLS = b;
  else if (name == "tls-dir") flags.tlsDir = s;
  else if (name == "tls-san") flags.tlsSAN = s;
  else if (name == "tls-regen") flags.tlsRegen = b;
  else if (name == "install-cert") flags.installCert = b;
  else if (name == "install-service") flags.installService = b;
  else if (name == "uninstall-cert") flags.uninstallCert = b;
  else if (name == "uninstall-service") flags.uninstallService = b;
  else if (name == "version") flags.version = b;
}

// One setting as command-line text: the string itself, the decimal integer, true or false.
std::string valueText(const Flags& flags, std::string_view name) {
  const auto text = [](bool b) { return std::string(b ? "true" : "false"); };
  if (name == "allow-net") return flags.allowNet;
  if (name == "allow-origin") return flags.allowOrigin;
  if (name == "allow-port") return flags.allowPort;
  if (name == "port") return std::to_string(flags.port);
  if (name == "bind") return flags.bind;
  if (name == "tls") return text(flags.tls);
  if (name == "no-tls") return text(flags.noTLS);
  if (name == "tls-dir") return flags.tlsDir;
  if (name == "tls-san") return flags.tlsSAN;
  if (name == "tls-regen") return text(flags.tlsRegen);
  if (name == "install-cert") return text(flags.installCert);
  if (name == "install-service") return text(flags.installService);
  if (name == "uninstall-cert") return text(flags.uninstallCert);
  if (name == "uninstall-service") return text(flags.uninstallService);
  return text(flags.version);
}

}  // namespace

ParseResult ParseFlags(const std::vector<std::string>& args) {
  ParseResult result;
  const std::string program = args.empty() ? std::string() : args[0];
  const auto fail = [&](std::string line) {
    result.outcome = ParseOutcome::kError;
    result.message = std::move(line) + "\n" + Usage(program);
    return result;
  };

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      break;  // a positional argument, or "-" alone, ends the flags
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        break;  // "--" ends the flags
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    bool hasValue = false;
    std::string value;
    if (const auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      hasValue = true;
      name = name.substr(0, eq);
    }
    const FlagSpec* flag = findFlag(name);
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        result.outcome = ParseOutcome::kHelp;
        result.message = Usage(program);
        return result;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (flag->kind == Kind::kBool) {
      bool b = true;
      if (hasValue) {
        const auto parsed = parseBool(value);
        if (!parsed) {
          return fail(fmt::format("invalid boolean value {} for -{}: {}", base::Quote(value), name, kParseError));
        }
        b = *parsed;
      }
      assign(result.flags, name, 0, {}, b);
      continue;
    }
    if (!hasValue && i + 1 < args.size()) {
      value = args[++i];
      hasValue = true;
    }
    if (!hasValue) {
      return fail(fmt::format("flag needs an argument: -{}", name));
    }
    if (flag->kind == Kind::kInt) {
      const IntParse parsed = parseInt64(value);
      if (parsed.error) {
        return fail(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name, *parsed.error));
      }
      assign(result.flags, name, parsed.value, {}, false);
    } else {
      if (flag->check != nullptr) {
        if (auto refused = flag->check(value)) {
          return fail(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name, *refused));
        }
      }
      assign(result.flags, name, 0, value, false);
    }
  }
  return result;
}

std::vector<std::string> FlagArgs(const Flags& flags) {
  const Flags defaults;
  std::vector<std::string> args;
  for (const FlagSpec& f : kFlags) {
    const std::string value = valueText(flags, f.name);
    if (value == valueText(defaults, f.name)) {
      continue;
    }
    if (f.kind == Kind::kBool && value == "true") {
      args.push_back(fmt::format("-{}", f.name));
    } else {
      args.push_back(fmt::format("-{}={}", f.name, value));
    }
  }
  return args;
}

}  // namespace printagent
