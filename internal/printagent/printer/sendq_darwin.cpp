#include "printagent/printer/sendq.hpp"

#include <sys/socket.h>

namespace printer {

std::optional<std::size_t> unacknowledgedBytes(int fd, bool /*finQueued*/) {
  // SO_NWRITE: the bytes still in the send buffer, sent but unacknowledged or not yet sent.
  int queued = 0;
  socklen_t size = sizeof queued;
  if (::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &queued, &size) != 0 || queued < 0) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(queued);
}

}  // namespace printer
