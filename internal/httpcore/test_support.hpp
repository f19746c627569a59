#pragma once

// What the core's tests share: a temporary directory, programs run to their end, and
// certificates made by the openssl tool.

#include "base/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace httpcore::testsupport {

/// A fresh directory, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "httpcore-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  friend std::filesystem::path operator/(const TempDir& dir, const std::filesystem::path& name) {
    return dir.path_ / name;
  }

 private:
  std::filesystem::path path_;
};

/// Runs a program from the search path to its end; its standard output and error in one.
inline base::CommandResult runCommand(std::string program, std::vector<std::string> args, std::string input = {}) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(
      io, base::RunCommand(std::move(program), std::move(args), std::move(input), base::Capture::kStdoutAndStderr),
      boost::asio::use_future);
  io.run();
  return result.get();
}

/// A CA and a server certificate for localhost and 127.0.0.1 that it signed, with their keys,
/// as PEM files.
struct Certificates {
  std::string caPath;
  std::string certPath;
  std::string keyPath;
};

/// Makes new Certificates in dir with the openssl tool (P-256 keys, PKCS #8); a failure fails
/// the test.
inline Certificates makeCertificates(const std::filesystem::path& dir) {
  const auto file = [&dir](const char* name) { return (dir / name).string(); };
  const auto openssl = [](std::vector<std::string> args) {
    const base::CommandResult result = runCommand("openssl", std::move(args));
    EXPECT_TRUE(result.status.has_value()) << result.output;
  };
  const std::vector<std::string> newKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  auto args = std::vector<std::string>{"req", "-x509", "-subj", "/CN=httpcore test CA", "-days", "2"};
  args.insert(args.end(), newKey.begin(), newKey.end());
  args.insert(args.end(), {"-keyout", file("ca-key.pem"), "-out", file("ca.pem")});
  openssl(args);
  args = std::vector<std::string>{"req", "-new", "-subj", "/CN=localhost"};
  args.insert(args.end(), newKey.begin(), newKey.end());
  args.insert(args.end(), {"-keyout", file("key.pem"), "-out", file("request.pem")});
  openssl(args);
  std::ofstream(file("extensions.cnf")) << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  openssl({"x509", "-req", "-in", file("request.pem"), "-CA", file("ca.pem"), "-CAkey", file("ca-key.pem"),
           "-CAcreateserial", "-days", "2", "-extfile", file("extensions.cnf"), "-out", file("cert.pem")});
  return Certificates{.caPath = file("ca.pem"), .certPath = file("cert.pem"), .keyPath = file("key.pem")};
}

}  // namespace httpcore::testsupport
