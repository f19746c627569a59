#include "printagent/printer/sendq.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace printer {

std::optional<std::size_t> unacknowledgedBytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) {
    return std::nullopt;
  }
  // Once the sending side is shut down the count includes the FIN, which takes a sequence
  // number of its own (RFC 9293, 3.4); a count of 1 means every data byte was acknowledged.
  return queued > 0 ? static_cast<std::size_t>(queued - 1) : 0;
}

}  // namespace printer
