#include "printagent/certinstall/certinstall.hpp"

#include "printagent/certinstall/certinstall_darwin.hpp"
#include "printagent/certinstall/certinstall_linux.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>

namespace certinstall {

InstallResult InstallTrustedCert(std::string_view certPath) {
#if defined(__APPLE__)
  return installTrustedCert(certPath);
#elif defined(__linux__)
  return installTrustedCertLinux(certPath);
#else
  return InstallResult{false, {}, {}, base::Error("installing the CA is not supported on this system")};
#endif
}

InstallResult formatResult(std::string message, std::string command, const base::Error& cause) {
  base::Error err = cause.Wrap(message);
  return InstallResult{false, std::move(message), std::move(command), std::move(err)};
}

base::CommandResult runCommand(std::string program, std::vector<std::string> args) {
  // The install mode runs at start-up, before any server exists: a local io_context suffices.
  boost::asio::io_context io;
  base::CommandResult result;
  boost::asio::co_spawn(io, base::RunCommand(program, std::move(args), {}, base::Capture::kStdoutAndStderr),
                        [&](const std::exception_ptr& failure, base::CommandResult finished) {
                          if (failure) {
                            result.status = base::Error(program + ": " + base::ExceptionText(failure));
                          } else {
                            result = std::move(finished);
                          }
                        });
  io.run();
  return result;
}

}  // namespace certinstall
