#pragma once

#include <cstddef>
#include <optional>

namespace printer {

/// How many of the bytes written to a TCP socket whose sending side has been shut down the
/// peer has not yet acknowledged: 0 once it acknowledged every byte. Nothing when the system
/// cannot tell. Linux reads SIOCOUTQ, macOS SO_NWRITE; it never blocks.
std::optional<std::size_t> unacknowledgedBytes(int fd);

}  // namespace printer
