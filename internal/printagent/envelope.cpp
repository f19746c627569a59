#include "printagent/envelope.hpp"

#include "base/json_writer.hpp"

namespace printagent {

void writeOK(Response& w, const boost::json::value& data) {
  w.set(http::field::content_type, "application/json");
  // The envelope's keys in order (code, data, message) around the data, without copying it
  // into a wrapping object first.
  std::string& body = w.body();
  body.assign(R"({"code":1,"data":)");
  base::AppendJSON(body, data);
  body.append(R"(,"message":"OK"})" "\n");
}

void writeErr(Response& w, int status, std::string_view message) {
  w.set(http::field::content_type, "application/json");
  w.result(static_cast<unsigned>(status));
  std::string& body = w.body();
  body.assign(R"({"code":0,"message":)");
  base::AppendJSONString(body, message);
  body.append("}\n");
}

void writeBusy(Response& w) {
  // A print in flight usually ends within seconds.
  w.set(http::field::retry_after, "2");
  writeErr(w, 503, "agent busy");
}

bool allowMethod(Response& w, const Request& r, std::string_view method) {
  if (r.method_string() == method) {
    return true;
  }
  writeErr(w, 405, "method not allowed");
  return false;
}

}  // namespace printagent
