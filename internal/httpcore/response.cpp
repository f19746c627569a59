#include "httpcore/response.hpp"

#include <ctime>

namespace httpcore {

const std::string& httpDate() {
  // Formatting the date is the costliest part of a small answer: keep it for a second.
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[40];
    const std::size_t len = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached.assign(text, len);
    cachedSecond = now;
  }
  return cached;
}

void finishResponse(Response& res, const Request& req) {
  res.version(req.version() == 10 ? 10 : 11);
  res.set(http::field::date, httpDate());
  const bool keepAlive = req.keep_alive() && res.keep_alive();
  if (res.result() == http::status::no_content || res.result() == http::status::not_modified) {
    res.body().clear();
    res.erase(http::field::content_length);
  } else {
    res.content_length(res.body().size());
    if (req.method() == http::verb::head) {
      res.body().clear();
    }
  }
  res.keep_alive(keepAlive);
}

Response plainAnswer(http::status status, unsigned version) {
  Response res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status));
  res.keep_alive(false);
  finishResponse(res, Request{http::verb::get, "/", version});
  return res;
}

Response tooLargeAnswer(const Policy& policy, const Request& head) {
  return policy.tooLarge ? policy.tooLarge(head) : plainAnswer(http::status::payload_too_large, head.version());
}

Response busyAnswer(const Policy& policy, const Request& head) {
  if (policy.busy) {
    return policy.busy(head);
  }
  Response res = plainAnswer(http::status::service_unavailable, head.version());
  res.set(http::field::retry_after, "1");
  return res;
}

}  // namespace httpcore
