#include "printagent/server.hpp"

namespace printagent {
namespace asio = boost::asio;

namespace {
asio::awaitable<void> notYet(Response& w, const Request& r, std::string_view method) {
  if (allowMethod(w, r, method)) {
    writeErr(w, 501, "not implemented");
  }
  co_return;
}
}  // namespace

asio::awaitable<void> Server::handleSetup(Response& w, const Request& r) const { return notYet(w, r, "GET"); }
asio::awaitable<void> Server::handleCA(Response& w, const Request& r) const { return notYet(w, r, "GET"); }
asio::awaitable<void> Server::handlePrinters(Response& w, const Request& r) const { return notYet(w, r, "GET"); }
asio::awaitable<void> Server::handlePrint(Response& w, const Request& r) const { return notYet(w, r, "POST"); }
asio::awaitable<void> Server::handleTestPrint(Response& w, const Request& r) const { return notYet(w, r, "POST"); }

}  // namespace printagent
