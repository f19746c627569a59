/*
 * Carries out the stream-independent steps of an HTTP/1.x exchange: judging a request head and
 * turning answers into bytes. Answers given in the handler's stead come from closingReply or
 * plainAnswerBytes, and both end in serialize. On a failed read, failedReadReply picks between
 * them by the error.
 */
#include "httpcore/http1_session.hpp"

#include "httpcore/request_target.hpp"

#include <boost/beast/core/string.hpp>

namespace httpcore::detail {

namespace {

// Errors of the HTTP parser itself, as opposed to the connection's.
bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_method).category();
}

}  // namespace

bool expectsContinue(const http::request_header<>& req) {
  const auto expect = req.find(http::field::expect);
  // Beast's version is major times ten plus minor, so 11 is HTTP/1.1; an HTTP/1.0 expectation is
  // ignored.
  return expect != req.end() && boost::beast::iequals(expect->value(), "100-continue") && req.version() >= 11;
}

bool usableTarget(const http::request_header<>& req) {
  return parseRequestTarget(req.target()) || (req.target() == "*" && req.method_string() == "OPTIONS");
}

std::string serialize(const Response& res) {
  std::string out;
  const boost::beast::string_view reason = res.reason().empty() ? http::obsolete_reason(res.result()) : res.reason();
  // 32 leaves room for the fixed 17 bytes: "HTTP/1.1 " (9), the status (3), a space and two CRLFs.
  std::size_t size = 32 + reason.size() + res.body().size();
  for (const auto& field : res) {
    size += field.line().size();
  }
  out.reserve(size);
  out.append(res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  out.append(std::to_string(res.result_int()));
  out.push_back(' ');
  out.append(reason);
  out.append("\r\n");
  for (const auto& field : res) {
    out.append(field.line());
  }
  out.append("\r\n");
  out.append(res.body());
  return out;
}

std::string plainAnswerBytes(http::status status, unsigned version) { return serialize(plainAnswer(status, version)); }

std::string closingReply(Response res, const http::request_header<>& head) {
  res.keep_alive(false);
  // finishResponse takes a whole Request, so one is built from the head alone.
  finishResponse(res, Request(head));
  return serialize(res);
}

std::string failedReadReply(const boost::system::error_code& ec, const Request& head, const Policy& policy,
                            unsigned version) {
  // Both limit errors share the parser's category, so they must be tested before isParseError or
  // they would become 400.
  if (ec == http::error::body_limit) {
    return closingReply(tooLargeAnswer(policy, head), head);
  }
  if (ec == http::error::header_limit) {
    return plainAnswerBytes(http::status::request_header_fields_too_large, version);
  }
  // partial_message is in that category too, but means the input ended mid-request.
  if (isParseError(ec) && ec != http::error::partial_message) {
    return plainAnswerBytes(http::status::bad_request, version);
  }
  return {};  // the peer closed (between requests or mid-request) or the connection failed
}

}  // namespace httpcore::detail
