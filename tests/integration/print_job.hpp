#pragma once

#include <string>

namespace agenttest {

/// Standard base64 with padding, as a page encodes print data.
std::string base64(const std::string& bytes);

/// The JSON body of a /print request for the LAN printer on 127.0.0.1 at the port.
std::string printBody(int port, const std::string& bytes);

}  // namespace agenttest
