#include "printagent/printer/test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace printer::test {

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  std::string name = (std::filesystem::temp_directory_path() / "printer-log-XXXXXX").string();
  file_ = ::mkstemp(name.data());
  if (file_ < 0) {
    throw std::runtime_error("mkstemp failed");
  }
  ::unlink(name.c_str());
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::close(file_);
}

std::vector<std::string> StderrCapture::messages() const {
  std::string text;
  char buffer[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
    if (n <= 0) {
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  // Each message starts a line with "YYYY/MM/DD HH:MM:SS "; a line without that stamp
  // continues the message before it.
  const auto stamped = [](std::string_view line) {
    return line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' &&
           line[16] == ':' && line[19] == ' ';
  };
  std::vector<std::string> messages;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (stamped(line) || messages.empty()) {
      messages.push_back(stamped(line) ? line.substr(20) : line);
    } else {
      messages.back() += "\n" + line;
    }
  }
  return messages;
}

Dispatcher& dispatcher() {
  // The tests' printers listen on loopback ports the system picks: every port is a printer's.
  static Dispatcher shared(LanLimits{}, Destinations({}, {kEveryPort}, std::nullopt));
  return shared;
}

boost::asio::awaitable<base::Status> print(const Config& cfg, std::string_view data) {
  base::Result<Delivery> delivery = co_await dispatcher().print(cfg, data);
  if (!delivery) {
    co_return delivery.error();
  }
  co_return base::Status{};
}

namespace {

boost::asio::awaitable<base::Result<Delivery>> printAndNote(const Config& cfg, std::string_view data,
                                                            const StderrCapture& capture,
                                                            std::vector<std::string>& logAtReturn) {
  base::Result<Delivery> status = co_await dispatcher().print(cfg, data);
  logAtReturn = capture.messages();
  co_return status;
}

}  // namespace

LoggedPrint printLogged(const Config& cfg, std::string_view data) {
  LoggedPrint result;
  StderrCapture capture;
  result.status = runToEnd(printAndNote(cfg, data, capture, result.logAtReturn));
  result.log = capture.messages();
  return result;
}

boost::asio::awaitable<std::string> readOneConnection(boost::asio::ip::tcp::acceptor& acceptor) {
  constexpr auto kUse = boost::asio::as_tuple(boost::asio::use_awaitable);
  auto [accepted, peer] = co_await acceptor.async_accept(kUse);
  if (accepted) {
    throw std::runtime_error("accept: " + accepted.message());
  }
  std::string received;
  auto [ec, n] = co_await boost::asio::async_read(peer, boost::asio::dynamic_buffer(received), kUse);
  if (ec != boost::asio::error::eof) {
    throw std::runtime_error("read did not end at end of stream: " + ec.message());
  }
  co_return received;
}

}  // namespace printer::test
