#include "print_job.hpp"

#include <chrono>
#include <stdexcept>
#include <vector>

namespace agenttest {

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
  }
  if (i + 1 == bytes.size()) {
    const auto n = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], '='};
  }
  return out;
}

std::string printBody(int port, const std::string& bytes) { return printBody("127.0.0.1", port, bytes); }

std::string printBody(const std::string& host, int port, const std::string& bytes) {
  return R"({"conn_type":"lan","address":")" + host + R"(","port":)" + std::to_string(port) + R"(,"data_base64":")" +
         base64(bytes) + "\"}";
}

TrickyPrint trickyPrint(int port) {
  return {.body = R"({"Conn_Type":"lan","address":"127.0.0.1","port":)" + std::to_string(port) +
                  R"(,"printer_name":"K\u00fcche \ud83d\ude00","data_base64":"bm90IHRoaXM=",)"
                  R"("DATA_base64":"QUJD\/\/\/\/\r\n++++\u0041QU=","shop_name":null} and then some)",
          .bytes = std::string("ABC\xff\xff\xff\xfb\xef\xbe\x01\x05", 11)};
}

HTTPResponse postJSON(int port, const std::string& path, const std::string& body) {
  RawClient client(port);
  client.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  return parseResponse(client.readResponse(std::chrono::seconds(40)));
}

namespace {

// Starts an agent on a free port with its home and certificates in `home`, printing to loopback
// printers; its flags begin with `first`. Throws when it does not listen.
testsupport::StartedAgent startPrintingAgent(const TempDir& home, std::vector<std::string> first,
                                             std::map<std::string, std::string> env,
                                             const std::vector<std::string>& flags, testsupport::OpenFiles openFiles) {
  env.emplace("HOME", home.path());
  testsupport::StartedAgent started = testsupport::startOnFreePort(
      [&](int free) {
        std::vector<std::string> args = first;
        args.insert(args.end(), {"-port", std::to_string(free), "-tls-dir", home.path() + "/certs", "-allow-port",
                                 testsupport::kLoopbackPrinterPorts});
        args.insert(args.end(), flags.begin(), flags.end());
        return args;
      },
      env, "print-agent", openFiles);
  if (!started.listening) {
    throw std::runtime_error("agent did not start: " + started.agent->stderrText());
  }
  return started;
}

}  // namespace

PlainHttpAgent::PlainHttpAgent(std::map<std::string, std::string> env, const std::vector<std::string>& flags,
                               testsupport::OpenFiles openFiles) {
  testsupport::StartedAgent started = startPrintingAgent(home, {"-no-tls"}, std::move(env), flags, openFiles);
  agent = std::move(started.agent);
  port = started.port;
}

HttpsAgent::HttpsAgent(std::map<std::string, std::string> env, const std::vector<std::string>& flags) {
  testsupport::StartedAgent started = startPrintingAgent(home, {}, std::move(env), flags, {});
  agent = std::move(started.agent);
  port = started.port;
}

}  // namespace agenttest
