#include "printagent/certinstall/certinstall.hpp"

#include "printagent/certinstall/certinstall_darwin.hpp"
#include "printagent/certinstall/certinstall_linux.hpp"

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

}  // namespace certinstall
