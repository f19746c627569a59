/*
 * Runs one request through the server's coroutine on a private event loop and returns its response
 * synchronously. The services are function-local statics, so repeated calls share their state, job
 * history included.
 */
#include "support/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace testsupport {
namespace http = boost::beast::http;

printagent::Services testServices() {
  static printer::Dispatcher printers;
  static printagent::JobHistory jobs;
  static printagent::PrintSlots printing;
  static base::WorkerPool decoding(printagent::kDecodingThreads);
  return printagent::Services{.printers = printers, .jobs = jobs, .printing = printing, .decoding = decoding};
}

printagent::Response serve(const printagent::Server& server, const std::string& method, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers, std::string body) {
  printagent::Request req{http::string_to_verb(method), target, 11};
  // An unrecognised verb loses its text in the conversion, so the original string is stored
  // instead.
  if (req.method() == http::verb::unknown) {
    req.method_string(method);
  }
  for (const auto& [name, value] : headers) {
    req.insert(name, value);
  }
  req.body() = std::move(body);
  // Sets the length header from the body, so it must follow the body assignment.
  req.prepare_payload();
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, server.Serve(req), boost::asio::use_future);
  // Returns once the loop has no work left; get() then yields the response or rethrows the
  // coroutine's exception.
  io.run();
  return future.get();
}

}  // namespace testsupport
