#pragma once

// Certificate files made with the openssl tool, as another program, an old agent or a restored
// backup would leave them in the certificate directory.

#include <ctime>
#include <string>

namespace agenttest {

/// A span of validity, as seconds since the epoch.
struct Validity {
  std::time_t notBefore = 0;
  std::time_t notAfter = 0;
};

/// Validity from days before now to days after now (negative for the past).
Validity daysAround(double daysBefore, double daysAfter);

/// A new P-256 key in SEC 1 form ("EC PRIVATE KEY") at the path.
void makeKey(const std::string& keyPath);

/// A self-signed CA certificate as the agent makes one (O=Brelin, CN=Brelin Print Agent Local
/// CA, no path length constraint) for the key, valid for the span.
void makeCA(const std::string& keyPath, const std::string& certPath, Validity validity);

/// A server certificate for localhost, 127.0.0.1 and ::1, signed by the CA, valid for the span;
/// its key is written to keyPath, or with newKey false is the one already there.
void makeServerCert(const std::string& caKeyPath, const std::string& caCertPath, const std::string& keyPath,
                    const std::string& certPath, Validity validity, bool newKey = true);

/// The serial number of the certificate file in upper-case hexadecimal, as `openssl x509
/// -serial` writes it.
std::string certSerial(const std::string& certPath);

/// `openssl x509 -text` of the certificate file.
std::string certText(const std::string& certPath);

/// The local date of a time as YYYY-MM-DD, as the agent's log lines write dates.
std::string localDate(std::time_t time);

}  // namespace agenttest
