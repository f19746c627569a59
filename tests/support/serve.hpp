#pragma once

// The agent's API served in process, without sockets: for tests of the handlers.

#include "printagent/server.hpp"

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

/// The runtime services for servers under test: one printer dispatcher and one job history
/// shared by the test program, which outlive every server.
printagent::Services testServices();

/// The server's answer to one HTTP/1.1 request, as the HTTP core would pass it on. A method
/// that HTTP does not know is sent as written.
printagent::Response serve(const printagent::Server& server, const std::string& method, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           std::string body = {});

}  // namespace testsupport
