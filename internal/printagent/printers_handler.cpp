// The printers route: the system's printer queues, listed through CUPS.

#include "base/log.hpp"
#include "printagent/envelope.hpp"
#include "printagent/handlers.hpp"
#include "printagent/printer/list_unix.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <exception>
#include <string>
#include <vector>

namespace printagent {
namespace asio = boost::asio;
namespace json = boost::json;

asio::awaitable<void> handlePrinters(const Config& /*cfg*/, const Services& services, Response& w, Request& r) {
  if (!allowMethod(w, r, "GET")) {
    co_return;
  }
  std::string failure;
  try {
    base::Log("[printers] listing system printers");
    const base::Result<std::vector<std::string>> names = co_await services.printers.listing().list();
    if (!names) {
      base::Logf("[printers] error: {}", names.error().message());
      writeErr(w, 500, names.error().message());
      co_return;
    }
    json::array list;
    for (const std::string& name : *names) {
      list.emplace_back(name);
    }
    base::Logf("[printers] found {}", list.size());
    writeOK(w, json::object{{"printers", std::move(list)}});
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // An unexpected failure while listing ends this request only; the agent goes on serving.
  base::Logf("[printers] panic: {}", failure);
  writeErr(w, 500, fmt::format("list printers failed: {}", failure));
}

}  // namespace printagent
