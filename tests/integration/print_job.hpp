#pragma once

#include "harness.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace agenttest {

/// Standard base64 with padding, as a page encodes print data.
std::string base64(const std::string& bytes);

/// The JSON body of a /print request for the LAN printer on 127.0.0.1 at the port.
std::string printBody(int port, const std::string& bytes);

/// The JSON body of a /print request for the LAN printer at host and port.
std::string printBody(const std::string& host, int port, const std::string& bytes);

/// A /print body, and the bytes it prints, for the LAN printer on 127.0.0.1 at the port, with
/// what a reader that takes a body in pieces could trip on wherever a piece ends: keys in another
/// case, a later duplicate of the data, escapes in strings and in the base64 text, CR LF inside
/// it, a surrogate pair, a null, and bytes after the object.
struct TrickyPrint {
  std::string body;
  std::string bytes;
};
TrickyPrint trickyPrint(int port);

/// POSTs the body over a fresh HTTP/1.1 connection and reads the answer (40 s at most).
HTTPResponse postJSON(int port, const std::string& path, const std::string& body);

/// A plain-HTTP agent on a free port with its certificates in a fresh home, printing to loopback
/// printers (-allow-port), serving until it goes; extra environment variables and open-files
/// limits as for AgentProcess, and extra flags after those (a later -allow-port replaces the first).
struct PlainHttpAgent {
  explicit PlainHttpAgent(std::map<std::string, std::string> env = {}, const std::vector<std::string>& flags = {},
                          testsupport::OpenFiles openFiles = {});

  TempDir home;
  int port = 0;
  std::unique_ptr<AgentProcess> agent;
};

/// The same agent serving HTTPS (HTTP/2 and HTTP/1.1 through ALPN) with the certificates it
/// makes in its fresh home.
struct HttpsAgent {
  explicit HttpsAgent(std::map<std::string, std::string> env = {}, const std::vector<std::string>& flags = {});

  TempDir home;
  int port = 0;
  std::unique_ptr<AgentProcess> agent;
};

}  // namespace agenttest
