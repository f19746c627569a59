#include "printagent/printer/sendq.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace printer {

std::optional<std::size_t> unacknowledgedBytes(int fd, bool finQueued) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) {
    return std::nullopt;
  }
  // A queued FIN takes a sequence number of its own (RFC 9293, 3.4) and counts until it is
  // acknowledged; a count of 1 then means every data byte was acknowledged.
  if (finQueued && queued > 0) {
    --queued;
  }
  return static_cast<std::size_t>(queued);
}

}  // namespace printer
