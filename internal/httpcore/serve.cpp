#include "httpcore/serve.hpp"

#include "httpcore/http1_session.hpp"
#include "httpcore/idle_memory.hpp"
#include "httpcore/listener.hpp"
#include "httpcore/tls_acceptor.hpp"
#include "httpcore/tls_context.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <functional>
#include <utility>

namespace httpcore {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Every answer puts off giving freed memory back.
Service touching(const Service& service, IdleMemoryRelease& idle) {
  return Service{.handler = [next = service.handler, &idle](const Request& request) -> asio::awaitable<Response> {
                   Response response = co_await next(request);
                   idle.Touch();
                   co_return response;
                 },
                 .policy = service.policy};
}

asio::awaitable<void> serveHTTP1(tcp::socket socket, const Service& service) {
  boost::beast::flat_buffer buffer;
  co_await serveHTTP1(socket, buffer, service);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// Accepts on the listener until accepting fails, each connection served by its own task. The
// end of a connection puts off giving freed memory back; an exception that escaped its task is
// logged as a panic.
base::Status serve(asio::io_context& io, tcp::acceptor& acceptor, const Service& service,
                   const std::function<asio::awaitable<void>(tcp::socket, const Service&)>& connection) {
  IdleMemoryRelease idle;
  idle.Start(io.get_executor());
  const Service served = touching(service, idle);
  return runToCompletion(io, acceptLoop(acceptor, [&](tcp::socket socket) {
                           std::string peer = peerName(socket);
                           asio::co_spawn(io, connection(std::move(socket), served),
                                          [&idle, panic = logPanic(std::move(peer))](const std::exception_ptr& failure) {
                                            idle.Touch();
                                            panic(failure);
                                          });
                         }));
}

}  // namespace

base::Status ListenAndServe(const std::string& address, const Service& service) {
  asio::io_context io(1);
  ASSIGN_OR_RETURN(tcp::acceptor acceptor, listenTCP(io, address));
  return serve(io, acceptor, service, [](tcp::socket socket, const Service& served) {
    return serveHTTP1(std::move(socket), served);
  });
}

base::Result<std::shared_ptr<asio::ssl::context>> loadHTTPSContext(const std::string& certFile,
                                                                  const std::string& keyFile) {
  ASSIGN_OR_RETURN(auto context, NewServerTLSContext(certFile, keyFile, {"h2", "http/1.1"}));
  return std::make_shared<asio::ssl::context>(std::move(context));
}

base::Result<std::shared_ptr<asio::ssl::context>> loadHTTPSContext(X509* leaf, std::span<X509* const> chain,
                                                                  EVP_PKEY* key) {
  ASSIGN_OR_RETURN(auto context, NewServerTLSContext(leaf, chain, key, {"h2", "http/1.1"}));
  return std::make_shared<asio::ssl::context>(std::move(context));
}

base::Status ListenAndServeTLS(const std::string& address, TLSContextSource contexts, const Service& service) {
  asio::io_context io(1);
  ASSIGN_OR_RETURN(tcp::acceptor acceptor, listenTCP(io, address));
  return serve(io, acceptor, service, [&contexts](tcp::socket socket, const Service& served) {
    return serveTLS(std::move(socket), contexts(), served);
  });
}

}  // namespace httpcore
