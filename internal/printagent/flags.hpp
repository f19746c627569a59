#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace printagent {

/// The agent's command-line settings, with their defaults.
struct Flags {
  std::string allowNet;     ///< -allow-net as given: networks besides the local ones where printers may be
  std::string allowOrigin;  ///< -allow-origin as given; empty allows every origin
  std::string allowPort;    ///< -allow-port as given: printer ports besides 9100-9109
  std::int64_t port = 9110;
  std::string bind = "127.0.0.1";
  bool tls = true;
  bool noTLS = false;
  std::string tlsDir;
  std::string tlsSAN;
  bool tlsRegen = false;
  bool installCert = false;
  bool installService = false;
  bool uninstallCert = false;
  bool uninstallService = false;
  bool version = false;

  friend bool operator==(const Flags&, const Flags&) = default;
};

/// How parsing the command line ended.
enum class ParseOutcome {
  kOK,     ///< flags parsed; serve
  kHelp,   ///< -h or -help: the usage listing was asked for; exit 0
  kError,  ///< a command-line error; exit 2
};

/// The parsed flags, and what to write to standard error before going on or exiting.
struct ParseResult {
  Flags flags;
  ParseOutcome outcome = ParseOutcome::kOK;
  std::string message;  ///< error line and usage listing, or the usage listing alone
};

/// Parses the arguments after the program path (args[0]). A flag takes one or two dashes;
/// non-boolean values come attached ("-port=9120") or as the next argument; booleans take
/// only attached values; integers accept a sign and the 0x, 0o, 0b and leading-0 prefixes;
/// the last value of a repeated flag wins; parsing stops at the first non-flag argument,
/// at "-" alone and after "--".
ParseResult ParseFlags(const std::vector<std::string>& args);

/// The arguments that give these settings on a command line: one "-name" (a boolean set to
/// true) or "-name=value" for each flag whose value differs from its default, in the order of
/// the usage listing. ParseFlags reads them back to the same settings.
std::vector<std::string> FlagArgs(const Flags& flags);

/// The usage listing: "Usage of PROGRAM:" and two lines per flag in alphabetical order.
std::string Usage(std::string_view program);

/// Integer syntax of the command line: decimal with an optional sign, or a base prefix
/// (0x, 0o, 0b, leading 0), underscores between digits; the error is "parse error" or
/// "value out of range".
struct IntParse {
  std::int64_t value = 0;
  std::optional<std::string> error;
};
IntParse parseInt64(std::string_view text);

/// Boolean syntax: 1 t T TRUE true True, 0 f F FALSE false False.
std::optional<bool> parseBool(std::string_view text);

}  // namespace printagent
