#include "httpcore/http1_session.hpp"

#include "httpcore/request_target.hpp"

#include <boost/beast/core/string.hpp>

#include <string>
#include <utility>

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
  return isValidRequestTarget(req.target()) || (req.target() == "*" && req.method_string() == "OPTIONS");
}

// The room of the last reply an io thread sent, kept for its next: most replies are small, and
// one taken from the heap for each was a share of serving them.
thread_local std::string keptReply;
// Larger rooms go back to the heap.
constexpr std::size_t kKeptReplyRoom = 4 << 10;

void serializeInto(const Response& res, std::string& out) {
  const boost::beast::string_view reason = res.reason().empty() ? http::obsolete_reason(res.result()) : res.reason();
  std::size_t size = 32 + reason.size() + res.body().size();
  for (const auto& field : res) {
    size += field.line().size();
  }
  out.clear();
  out.reserve(size);
  // "HTTP/1.1 200 ": the code has three digits (Beast's status type keeps it in 0-999).
  const unsigned code = res.result_int() % 1000;
  char status[13] = {'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '0', '0', '0', ' '};
  if (res.version() == 10) {
    status[7] = '0';
  }
  status[9] = static_cast<char>('0' + code / 100);
  status[10] = static_cast<char>('0' + code / 10 % 10);
  status[11] = static_cast<char>('0' + code % 10);
  out.append(status, sizeof status);
  out.append(reason);
  out.append("\r\n");
  for (const auto& field : res) {
    out.append(field.line());
  }
  out.append("\r\n");
  out.append(res.body());
}

std::string serialize(const Response& res) {
  std::string out;
  serializeInto(res, out);
  return out;
}

std::string takeReplyRoom() { return std::exchange(keptReply, std::string()); }

void keepReplyRoom(std::string&& reply) {
  if (reply.capacity() <= kKeptReplyRoom && reply.capacity() > keptReply.capacity()) {
    keptReply = std::move(reply);
  }
}

boost::asio::awaitable<bool> handlerReply(http::request_parser<ArrivingBody>& parser,
                                          MemoryBudget::Reservation& held, const Service& service,
                                          std::string& reply) {
  Response res;
  {
    Request req(std::move(parser.get().base()), std::move(parser.get().body()));
    GatePass pass(service.gate);
    if (!pass.admitted()) {
      res = plainAnswer(http::status::service_unavailable, req.version());
    } else {
      res = co_await service.handler(req);
      if (!pass.answered()) {
        res.keep_alive(false);
      }
    }
    finishResponse(res, req);
  }
  held.release();
  reply = takeReplyRoom();
  serializeInto(res, reply);
  co_return res.keep_alive();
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
