#pragma once

// Helpers for the tests of the certificate material: the openssl command-line tool to look at
// certificates from outside, beside what every test shares.

#include "base/process.hpp"
#include "base/quote.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cctype>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace printagent::testsupport {

namespace fs = std::filesystem;

using ::testsupport::filesIn;
using ::testsupport::modeOf;
using ::testsupport::readFile;
using ::testsupport::ScopedEnv;
using ::testsupport::TempDir;
using ::testsupport::writeFile;

/// Runs the openssl tool; the result has its status and its merged output.
inline base::CommandResult opensslRun(std::vector<std::string> args) {
  return base::RunCommandSync("openssl", std::move(args));
}

/// The openssl tool's output; a failure fails the test.
inline std::string openssl(std::vector<std::string> args) {
  const std::string line = fmt::format("openssl {}", fmt::join(args, " "));
  base::CommandResult result = opensslRun(std::move(args));
  EXPECT_TRUE(result.status.has_value()) << line << ": " << result.output;
  return result.output;
}

/// The "X509v3 extensions" part of `openssl x509 -text`, each line with 12 blanks of
/// indentation less and no trailing blanks.
inline std::string extensionsOf(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  std::string block;
  bool inside = false;
  while (std::getline(lines, line)) {
    if (line.find("X509v3 extensions:") != std::string::npos) {
      inside = true;
      continue;
    }
    if (inside && line.rfind("    Signature Algorithm:", 0) == 0) {
      break;
    }
    if (inside) {
      line.erase(line.find_last_not_of(' ') + 1);
      block += line.substr(std::min<std::size_t>(12, line.size())) + "\n";
    }
  }
  return block;
}

/// RFC 7093 method 1, computed with the openssl tool: the leftmost 160 bits of SHA-256 over the
/// subjectPublicKey bits, in the colon-separated upper-case hex of `openssl x509 -text`.
inline std::string subjectKeyIdFromPublicKey(const std::string& certPath, const fs::path& workDir) {
  const std::string pub = (workDir / "pub.pem").string();
  const std::string der = (workDir / "pub.der").string();
  const std::string bits = (workDir / "pub.bits").string();
  writeFile(pub, openssl({"x509", "-in", certPath, "-noout", "-pubkey"}));
  openssl({"pkey", "-pubin", "-in", pub, "-outform", "DER", "-out", der});
  // A P-256 SubjectPublicKeyInfo ends with the 65 key bytes (after the unused-bits byte).
  const std::string spki = readFile(der);
  EXPECT_EQ(spki.size(), 91u);
  writeFile(bits, spki.substr(spki.size() - 65));
  const std::string digest = openssl({"dgst", "-sha256", "-r", bits});
  std::string keyId;
  for (std::size_t i = 0; i < 40; i += 2) {
    keyId += (i > 0 ? ":" : "") + digest.substr(i, 2);
  }
  for (char& c : keyId) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return keyId;
}

/// Not-before and not-after of a certificate file, in seconds since the epoch.
inline std::pair<long long, long long> validityOf(const std::string& certPath) {
  const std::string dates = openssl({"x509", "-in", certPath, "-noout", "-startdate", "-enddate"});
  std::pair<long long, long long> validity{0, 0};
  std::istringstream lines(dates);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t eq = line.find('=');
    std::tm tm{};
    if (eq == std::string::npos || ::strptime(line.c_str() + eq + 1, "%b %d %H:%M:%S %Y GMT", &tm) == nullptr) {
      ADD_FAILURE() << "unexpected date line: " << line;
      continue;
    }
    (line.rfind("notBefore", 0) == 0 ? validity.first : validity.second) = ::timegm(&tm);
  }
  return validity;
}

/// The file holds one PEM block with the label, 64-character base64 lines and no headers,
/// every line ending in a line feed, nothing around it.
inline void expectSinglePEMBlock(const std::string& contents, const std::string& label) {
  const std::regex form("-----BEGIN " + label + "-----\n([A-Za-z0-9+/]{64}\n)*[A-Za-z0-9+/=]{4,64}\n-----END " +
                        label + "-----\n");
  EXPECT_TRUE(std::regex_match(contents, form)) << contents;
}

/// Rewrites a key file as PKCS #8.
inline void toPKCS8(const fs::path& keyFile) {
  const std::string pkcs8 = openssl({"pkcs8", "-topk8", "-nocrypt", "-in", keyFile.string()});
  writeFile(keyFile, pkcs8);
}

/// Gives the PEM block of a file another label.
inline void relabel(const fs::path& pemFile, const std::string& label) {
  const std::string pem = readFile(pemFile);
  writeFile(pemFile, std::regex_replace(pem, std::regex("(-----(BEGIN|END) )[A-Z ]+-----"), "$1" + label + "-----"));
}

}  // namespace printagent::testsupport
