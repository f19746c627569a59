/*
 * Supplies the time limit for CUPS work and turns a failed command into a one-line error. Neither
 * function keeps state: the limit is read from the environment on each call. The failure's cause
 * passes through unchanged on each path, so a caller can still tell a timeout from a missing
 * program.
 */
#include "printagent/printer/cups_command.hpp"

#include "base/strings.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

namespace printer {

std::chrono::milliseconds cupsCommandLimit() {
  constexpr std::chrono::milliseconds kLimit = std::chrono::seconds(30);
  const char* knob = std::getenv("PRINT_AGENT_TEST_CUPS_LIMIT_MS");
  if (knob == nullptr) {
    return kLimit;
  }
  const std::string_view text(knob);
  long long ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // The whole text must be one positive number: "250" gives 250 ms, while "250ms", "0" and "-5"
  // keep the 30 s.
  if (ec != std::errc() || end != text.data() + text.size() || ms <= 0) {
    return kLimit;
  }
  return std::chrono::milliseconds(ms);
}

base::Error cupsCommandError(std::string_view program, const base::Error& failure, std::string_view said) {
  const std::string words = base::joinLines(said);
  // Tested before the output, because partial words alone would hide that the time ran out.
  if (failure.cause() == boost::system::errc::timed_out) {
    const std::string text = fmt::format("{} {}", program, failure.message());
    return base::Error(words.empty() ? text : fmt::format("{} ({})", text, words), failure.cause());
  }
  if (!words.empty()) {
    return base::Error(words, failure.cause());
  }
  // A program that could not be started is named in the failure already.
  if (failure.cause() == boost::system::errc::no_such_file_or_directory) {
    return failure;
  }
  return base::Error(fmt::format("{}: {}", program, failure.message()), failure.cause());
}

}  // namespace printer
