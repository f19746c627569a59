// The HTTP request path: a request read from the input by the HTTP/1.1 parser with a
// connection's limits, passed over as a connection would, answered by Server::Serve (CORS
// wrapper, multiplexer, handler) and finished as a connection sends it. Every answer carries
// the CORS headers, a JSON answer is one envelope whose code matches its status, a redirect
// leads to a path that is not redirected again, and an answer to HEAD keeps only its length.
// Requests that would connect to a network printer are left out; programs cannot be found (the
// search path names no directory), so /printers and USB jobs fail at once instead of starting
// lpstat or lp.

#include "base/strings.hpp"
#include "check.hpp"
#include "httpcore/request_body.hpp"
#include "httpcore/request_target.hpp"
#include "httpcore/response.hpp"
#include "printagent/print_request.hpp"
#include "printagent/server.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace json = boost::json;
using printagent::Request;
using printagent::Response;

std::string& certDir() {
  static std::string dir;
  return dir;
}

const printagent::Server& server() {
  static printer::Dispatcher printers;
  static printagent::JobHistory jobs;
  static printagent::PrintSlots printing;
  static base::WorkerPool decoding(printagent::kDecodingThreads);
  static const printagent::Server instance = printagent::NewServer(
      printagent::Config{
          .Port = 9110, .BindHost = "127.0.0.1", .CertDir = certDir(), .Version = "1.0.0", .Platform = "linux/amd64"},
      printagent::Services{.printers = printers, .jobs = jobs, .printing = printing, .decoding = decoding});
  return instance;
}

// The request as a connection hands it over, or nothing where the connection would answer
// by itself (malformed or incomplete requests, oversized parts, unusable targets).
std::optional<Request> readRequest(std::string_view input) {
  http::request_parser<httpcore::ArrivingBody> parser;
  parser.header_limit(httpcore::kHeaderLimit);
  parser.body_limit(httpcore::kBodyLimit);
  parser.eager(true);
  boost::system::error_code ec;
  while (!input.empty() && !parser.is_done()) {
    const std::size_t used = parser.put(asio::buffer(input.data(), input.size()), ec);
    if (ec || used == 0) {
      break;
    }
    input.remove_prefix(used);
  }
  if (ec && ec != http::error::need_more) {
    return std::nullopt;
  }
  if (!parser.is_done()) {
    return std::nullopt;
  }
  Request req(std::move(parser.get().base()), std::move(parser.get().body()));
  if (!httpcore::parseRequestTarget(req.target()) && !(req.target() == "*" && req.method_string() == "OPTIONS")) {
    return std::nullopt;
  }
  return req;
}

// The path the multiplexer routes by: the decoded target path, when it is already clean.
std::optional<std::string> routedPath(const Request& req) {
  const auto target = httpcore::parseRequestTarget(req.target());
  const std::string path = target ? target->path : std::string();
  if (httpcore::cleanPath(path) != path) {
    return std::nullopt;
  }
  return path;
}

bool reachesANetworkPrinter(const Request& req) {
  const auto path = routedPath(req);
  if (req.method_string() != "POST" || !path || (*path != "/print" && *path != "/print/test")) {
    return false;
  }
  const auto body = printagent::decodePrintRequest(req.body());
  if (!body) {
    return false;
  }
  const std::string type = base::ToLower(base::TrimSpace(body->ConnType));
  const bool lan = type.empty() || type == "lan" || type == "wifi" || type == "network";
  return lan && !base::TrimSpace(body->Address).empty();
}

// Serves its own copy of the request: a print route takes the body it has read.
Response serve(Request req) {
  asio::io_context io;
  std::optional<Response> answer;
  std::exception_ptr failure;
  asio::co_spawn(io, server().Serve(req), [&](std::exception_ptr error, Response res) {
    failure = error;
    answer = std::move(res);
  });
  // Runs background tasks (USB jobs) to their end as well.
  io.run();
  if (failure) {
    std::rethrow_exception(failure);
  }
  return std::move(*answer);
}

void checkEnvelope(const Response& res) {
  const std::string& body = res.body();
  fuzzcheck::require(!body.empty() && body.back() == '\n', "an envelope ends with a newline");
  boost::system::error_code ec;
  const json::value envelope = json::parse(std::string_view(body).substr(0, body.size() - 1), ec);
  fuzzcheck::require(!ec && envelope.is_object(), "an envelope is a JSON object");
  const json::object& fields = envelope.get_object();
  const json::value* code = fields.if_contains("code");
  const json::value* message = fields.if_contains("message");
  fuzzcheck::require(code != nullptr && code->is_int64() && message != nullptr && message->is_string(),
                     "an envelope has a code and a message");
  const bool ok = res.result() == http::status::ok;
  fuzzcheck::require(code->get_int64() == (ok ? 1 : 0), "the code says whether the status is 200");
  fuzzcheck::require(ok == fields.contains("data"), "only a success carries data");
}

void checkRedirect(const Request& req, const Response& res) {
  const auto location = res.find(http::field::location);
  fuzzcheck::require(location != res.end(), "a redirect names its location");
  const auto target = httpcore::parseRequestTarget(location->value());
  fuzzcheck::require(target.has_value(), "the location is a request target");
  fuzzcheck::require(httpcore::cleanPath(target->path) == target->path, "the location is not redirected again");
  const auto original = httpcore::parseRequestTarget(req.target());
  fuzzcheck::require(original && original->rawQuery == target->rawQuery, "the redirect keeps the query");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No program can be found: a request that would start one fails before anything runs.
  ::setenv("PATH", "/nonexistent/no-programs-while-fuzzing", 1);
  std::string dir = (std::filesystem::temp_directory_path() / "print-agent-fuzz-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    std::abort();
  }
  std::ofstream(dir + "/ca.pem") << "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n";
  certDir() = dir;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(certDir(), ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<Request> req = readRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!req || reachesANetworkPrinter(*req)) {
    return -1;
  }
  Response res = serve(*req);

  // The status view is for the people at the agent's computer: no other site's page may read it,
  // and it answers only requests addressed to the agent. Every other answer allows every origin.
  const auto target = httpcore::parseRequestTarget(req->target());
  const bool statusView = target && target->path == "/status";
  if (statusView) {
    fuzzcheck::require(res.find("Access-Control-Allow-Origin") == res.end(), "the status view allows no origin");
  } else {
    fuzzcheck::require(res["Access-Control-Allow-Origin"] == "*", "every answer allows every origin");
    fuzzcheck::require(res.find("Access-Control-Allow-Headers") != res.end(), "every answer names allowed headers");
  }
  switch (res.result()) {
    case http::status::no_content:
      fuzzcheck::require(req->method_string() == "OPTIONS" && res.body().empty(), "204 is an empty preflight answer");
      break;
    case http::status::moved_permanently:
      checkRedirect(*req, res);
      break;
    case http::status::not_found:
      if (res[http::field::content_type] == "application/json") {
        checkEnvelope(res);  // /ca.pem without a file
      } else {
        fuzzcheck::require(res.body() == "404 page not found\n", "an unknown path gets the plain 404");
      }
      break;
    case http::status::misdirected_request:
      fuzzcheck::require(statusView, "only the status view checks the Host header");
      checkEnvelope(res);
      break;
    case http::status::ok:
    case http::status::bad_request:
    case http::status::method_not_allowed:
    case http::status::internal_server_error:
      if (res[http::field::content_type] == "application/json") {
        checkEnvelope(res);
      }
      break;
    default:
      fuzzcheck::require(false, "the status is one the routes give");
  }
  // The status view takes GET alone: a preflight to it is refused like any other method, without
  // the CORS headers, so no other site's page gets to send a request it would have to preflight.
  fuzzcheck::require(req->method_string() != "OPTIONS" ||
                         res.result() == (statusView ? http::status::method_not_allowed : http::status::no_content),
                     "every preflight is answered 204, the status view's 405");

  // Finished as a connection sends it: the length of the body made, which HEAD does not get.
  const std::string length = std::to_string(res.body().size());
  httpcore::finishResponse(res, *req);
  fuzzcheck::require(res.result() == http::status::no_content || res[http::field::content_length] == length,
                     "the length is that of the body made");
  fuzzcheck::require(req->method() != http::verb::head || res.body().empty(), "an answer to HEAD has no body");
  return 0;
}
