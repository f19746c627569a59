#pragma once

namespace testsupport {

/// A free TCP port on 127.0.0.1 (bound to port 0, then released): nothing listens on it.
int freePort();

/// A TCP connection to the port on 127.0.0.1 with TCP_NODELAY set, as a blocking descriptor the
/// caller closes; -1 when nothing accepts it. `from` is the address it comes from: any of
/// 127.0.0.0/8 (on Linux all of it is this machine's), so one test can be several peers.
int connectLoopback(int port, const char* from = "127.0.0.1");

}  // namespace testsupport
