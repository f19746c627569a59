#pragma once

#include "base/error.hpp"

#include <chrono>
#include <string_view>

namespace printer {

/// How long lp, lpstat and a request to the CUPS scheduler may take: 30 s. Tests shorten it
/// with PRINT_AGENT_TEST_CUPS_LIMIT_MS (milliseconds), read here and nowhere else.
std::chrono::milliseconds cupsCommandLimit();

/// The error of a failed CUPS command for the page, on one line: its own words when it said
/// anything ("lp: Error - The printer or class does not exist."), else what happened to it
/// ("lp: exit status 2", "lp killed after 30s without finishing"). The cause is kept.
base::Error cupsCommandError(std::string_view program, const base::Error& failure, std::string_view said);

}  // namespace printer
