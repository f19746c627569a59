#pragma once

// Requests through the API in this process, as the HTTP core hands them over.

#include "printagent/server.hpp"
#include "printagent/services.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <utility>
#include <vector>

namespace printagent::apitest {

/// Runtime services for servers under test: one dispatcher and one job history per test program.
inline Services testServices() {
  static printer::Dispatcher printers;
  static JobHistory jobs;
  return Services{.printers = printers, .jobs = jobs};
}

/// Answers one HTTP/1.1 request with the server, headers in the order given.
inline Response serve(const Server& server, std::string_view method, std::string_view target,
                      const std::vector<std::pair<std::string, std::string>>& headers = {}, std::string body = {}) {
  Request req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  for (const auto& [name, value] : headers) {
    req.insert(name, value);
  }
  req.body() = std::move(body);
  req.prepare_payload();
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(io, server.Serve(req), boost::asio::use_future);
  io.run();
  return answer.get();
}

}  // namespace printagent::apitest
