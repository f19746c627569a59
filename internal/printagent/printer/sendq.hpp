#pragma once

#include <cstddef>
#include <optional>

namespace printer {

/// How many of the data bytes written to a TCP socket the peer has not yet acknowledged: 0 once
/// it acknowledged every byte. finQueued says that a shutdown of the sending side queued a FIN
/// (the shutdown succeeded), which some systems count as a byte. Nothing when the system cannot
/// tell. Linux reads SIOCOUTQ, macOS SO_NWRITE; it never blocks.
std::optional<std::size_t> unacknowledgedBytes(int fd, bool finQueued);

}  // namespace printer
