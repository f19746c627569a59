// Installs the local CA into this machine's trust stores for real (Linux, as root) and checks
// that curl, the user's NSS database and Firefox profiles then trust the agent's certificate,
// and that uninstalling takes it out of all of them again. The system trust store is put back
// as it was afterwards, also when a check fails.

#include "printagent/certinstall/certinstall.hpp"
#include "printagent/certinstall/certinstall_linux.hpp"
#include "printagent/certs/cert_dir.hpp"
#include "printagent/certs/test_support.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

namespace printagent {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace testsupport;
using testing::HasSubstr;

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kResponse =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\nConnection: close\r\n\r\n"
    "{\"code\":1}\n";

/// An HTTPS server on a free loopback port that answers every request with one fixed
/// response, on its own thread.
class TinyHTTPSServer {
 public:
  explicit TinyHTTPSServer(asio::ssl::context context)
      : context_(std::move(context)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TinyHTTPSServer() {
    io_.stop();
    thread_.join();
  }
  TinyHTTPSServer(const TinyHTTPSServer&) = delete;
  TinyHTTPSServer& operator=(const TinyHTTPSServer&) = delete;

  [[nodiscard]] unsigned short port() const { return port_; }

 private:
  asio::awaitable<void> acceptLoop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(kUse);
      if (ec) {
        co_return;
      }
      asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> stream(std::move(socket), context_);
    if (auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kUse); ec) {
      co_return;
    }
    std::string request;
    if (auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(request), "\r\n\r\n", kUse); ec) {
      co_return;
    }
    co_await asio::async_write(stream, asio::buffer(kResponse), kUse);
    co_await stream.async_shutdown(kUse);
  }

  asio::io_context io_;
  asio::ssl::context context_;
  tcp::acceptor acceptor_;
  unsigned short port_ = acceptor_.local_endpoint().port();
  std::thread thread_;
};

/// A server context with the agent's certificate and key, as the HTTPS server loads them.
asio::ssl::context serverContext(const CertPaths& paths) {
  asio::ssl::context context(asio::ssl::context::tls_server);
  context.use_certificate_chain_file(paths.certPath);
  context.use_private_key_file(paths.keyPath, asio::ssl::context::pem);
  return context;
}

base::CommandResult curl(unsigned short port) {
  return base::RunCommandSync(
      "curl", {"-sS", "--noproxy", "*", "--max-time", "10", fmt::format("https://127.0.0.1:{}/health", port)});
}

/// The certificates that certutil lists under the CA's nickname, as their SHA-256 fingerprints.
std::vector<std::string> nssFingerprints(const std::string& database, const TempDir& work) {
  const auto listed = base::RunCommandSync(
      "certutil", {"-L", "-d", database, "-n", std::string(certinstall::kNSSNickname), "-a"});
  if (!listed.status) {
    return {};
  }
  std::vector<std::string> fingerprints;
  const std::string end = "-----END CERTIFICATE-----";
  std::size_t from = 0;
  for (std::size_t at = listed.output.find(end); at != std::string::npos; at = listed.output.find(end, from)) {
    writeFile(work / "listed.pem", listed.output.substr(from, at + end.size() - from) + "\n");
    fingerprints.push_back(openssl({"x509", "-in", (work / "listed.pem").string(), "-noout", "-fingerprint", "-sha256"}));
    from = at + end.size();
  }
  return fingerprints;
}

class TrustInstall : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "changes the system trust store: runs only as root";
    }
    home_.emplace("HOME", tmp_.path().c_str());
    targets_ = certinstall::linuxTrustTargets();
    if (!targets_.system) {
      GTEST_SKIP() << "no system trust tool on this machine";
    }
    // An anchor of an earlier installation is put back afterwards.
    const auto anchor = anchorPath();
    if (!anchor.empty() && std::filesystem::exists(anchor)) {
      earlierAnchor_ = readFile(anchor);
    }
    auto paths = EnsureLocalhostCert((tmp_ / "certs").string(), {}, false);
    ASSERT_TRUE(paths.has_value()) << paths.error().message();
    paths_ = *paths;
  }

  void TearDown() override {
    if (!targets_.system || !paths_) {
      return;
    }
    const std::string anchor = anchorPath();
    if (anchor.empty()) {
      for (const std::string& installed : installedCAs_) {
        const auto removed = base::RunCommandSync(targets_.system->program, {"anchor", "--remove", installed});
        EXPECT_TRUE(removed.status.has_value()) << removed.output;
      }
      return;
    }
    if (earlierAnchor_) {
      writeFile(anchor, *earlierAnchor_);
    } else {
      std::filesystem::remove(anchor);
    }
    // Without --fresh, update-ca-certificates leaves the removed anchor's links dangling.
    std::vector<std::string> args;
    if (targets_.system->tool == certinstall::AnchorTool::kUpdateCACertificates) {
      args.emplace_back("--fresh");
    }
    const auto refreshed = base::RunCommandSync(targets_.system->program, args);
    EXPECT_TRUE(refreshed.status.has_value()) << refreshed.output;
  }

  /// Installs the CA file as it is now, remembering a copy for the clean-up.
  certinstall::InstallResult install(const std::string& caPathAsGiven) {
    const auto copy = tmp_ / fmt::format("installed-{}.pem", installedCAs_.size());
    writeFile(copy, readFile(paths_->caPath));
    installedCAs_.push_back(copy.string());
    return certinstall::InstallTrustedCert(caPathAsGiven);
  }

  /// The system store as an uninstallation report names it.
  [[nodiscard]] std::string systemStoreName() const {
    return "system trust store (" + std::filesystem::path(targets_.system->program).filename().string() + ")";
  }

  [[nodiscard]] std::string anchorPath() const {
    if (targets_.system->tool == certinstall::AnchorTool::kTrustAnchor) {
      return {};
    }
    return (std::filesystem::path(targets_.system->anchorDir) / certinstall::kAnchorFileName).string();
  }

  TempDir tmp_;
  std::optional<ScopedEnv> home_;
  certinstall::LinuxTrustTargets targets_;
  std::optional<std::string> earlierAnchor_;
  std::optional<CertPaths> paths_;
  std::vector<std::string> installedCAs_;
};

TEST_F(TrustInstall, CurlAndTheNSSDatabaseTrustTheAgentAfterwards) {
  const TinyHTTPSServer server(serverContext(*paths_));
  const auto untrusted = curl(server.port());
  ASSERT_FALSE(untrusted.status.has_value()) << "the CA is trusted before it is installed";
  EXPECT_THAT(untrusted.output, HasSubstr("certificate"));

  const certinstall::InstallResult result = install("  " + paths_->caPath + "\n");
  ASSERT_FALSE(result.Err.has_value()) << result.Err->message();
  EXPECT_TRUE(result.OK);
  EXPECT_THAT(result.Message, HasSubstr("system trust store"));
  EXPECT_THAT(result.Command, HasSubstr(targets_.system->program));

  const auto trusted = curl(server.port());
  ASSERT_TRUE(trusted.status.has_value()) << trusted.output;
  EXPECT_EQ(trusted.output, "{\"code\":1}\n");

  const std::string database = "sql:" + (tmp_ / ".pki" / "nssdb").string();
  const auto listing = base::RunCommandSync("certutil", {"-L", "-d", database});
  ASSERT_TRUE(listing.status.has_value()) << listing.output;
  EXPECT_THAT(listing.output, testing::ContainsRegex("Brelin Print Agent Local CA +C,,"));
  const std::string caFingerprint = openssl({"x509", "-in", paths_->caPath, "-noout", "-fingerprint", "-sha256"});
  EXPECT_EQ(nssFingerprints(database, tmp_), std::vector<std::string>{caFingerprint});

  // A new CA installed again replaces the old entry instead of sitting beside it.
  std::filesystem::remove(tmp_ / "certs" / "ca-key.pem");
  ASSERT_TRUE(EnsureLocalhostCert((tmp_ / "certs").string(), {}, false).has_value());
  const std::string newFingerprint = openssl({"x509", "-in", paths_->caPath, "-noout", "-fingerprint", "-sha256"});
  ASSERT_NE(newFingerprint, caFingerprint);
  const certinstall::InstallResult again = install(paths_->caPath);
  ASSERT_FALSE(again.Err.has_value()) << again.Err->message();
  EXPECT_EQ(nssFingerprints(database, tmp_), std::vector<std::string>{newFingerprint});
}

/// Whether the NSS database in the folder lists the CA under its nickname.
bool nssHoldsCA(const std::filesystem::path& dir) {
  return base::RunCommandSync("certutil", {"-L", "-d", "sql:" + dir.string(), "-n",
                                              std::string(certinstall::kNSSNickname)})
      .status.has_value();
}

TEST_F(TrustInstall, FirefoxProfilesGetTheCAAndUninstallTakesItOutOfEveryStore) {
  // A profile that Firefox has run in (with its certificate database) and a new snap profile.
  const auto profile = tmp_ / ".mozilla" / "firefox" / "a1b2.default-esr";
  const auto snapProfile = tmp_ / "snap" / "firefox" / "common" / ".mozilla" / "firefox" / "c3d4.default";
  std::filesystem::create_directories(profile);
  std::filesystem::create_directories(snapProfile);
  ASSERT_TRUE(base::RunCommandSync("certutil", {"-N", "-d", "sql:" + profile.string(), "--empty-password"})
                  .status.has_value());
  writeFile(snapProfile / "prefs.js", "");
  const std::string caBytes = readFile(paths_->caPath);
  const std::string certBytes = readFile(paths_->certPath);

  const certinstall::InstallResult result = install(paths_->caPath);
  ASSERT_FALSE(result.Err.has_value()) << result.Err->message();
  EXPECT_THAT(result.Message, HasSubstr("Quit Chrome and Firefox completely"));
  EXPECT_THAT(result.Message, HasSubstr("\nFirefox profile " + profile.string() + ": installed"));
  EXPECT_THAT(result.Message, HasSubstr("\nFirefox profile " + snapProfile.string() + ": installed"));
  EXPECT_TRUE(nssHoldsCA(profile));
  EXPECT_TRUE(nssHoldsCA(snapProfile));
  const TinyHTTPSServer server(serverContext(*paths_));
  ASSERT_TRUE(curl(server.port()).status.has_value());

  const certinstall::UninstallResult removed = certinstall::UninstallTrustedCert();
  EXPECT_FALSE(removed.Err.has_value()) << removed.Err->message();
  EXPECT_EQ(removed.Stores, (std::vector<std::string>{
                                "NSS database " + (tmp_ / ".pki" / "nssdb").string() + ": removed",
                                "Firefox profile " + profile.string() + ": removed",
                                "Firefox profile " + snapProfile.string() + ": removed",
                                systemStoreName() + ": removed",
                            }));
  EXPECT_FALSE(nssHoldsCA(tmp_ / ".pki" / "nssdb"));
  EXPECT_FALSE(nssHoldsCA(profile));
  EXPECT_FALSE(nssHoldsCA(snapProfile));
  EXPECT_FALSE(curl(server.port()).status.has_value()) << "the system still trusts the CA";
  EXPECT_EQ(readFile(paths_->caPath), caBytes);
  EXPECT_EQ(readFile(paths_->certPath), certBytes);

  // Nothing left to remove: each store says so, and that is no failure.
  const certinstall::UninstallResult again = certinstall::UninstallTrustedCert();
  EXPECT_FALSE(again.Err.has_value());
  for (const std::string& store : again.Stores) {
    EXPECT_THAT(store, testing::EndsWith(": not installed"));
  }
}

// A search path of its own: every program of the system's bin and sbin folders except the
// ones named.
class PathWithout {
 public:
  PathWithout(const TempDir& tmp, const std::vector<std::string>& left) : bin_(tmp / "path-bin") {
    std::filesystem::create_directories(bin_);
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (std::find(left.begin(), left.end(), name) == left.end() &&
            !std::filesystem::exists(bin_ / name, ec)) {
          std::filesystem::create_symlink(entry.path(), bin_ / name, ec);
        }
      }
    }
    path_.emplace("PATH", bin_.c_str());
  }

 private:
  std::filesystem::path bin_;
  std::optional<ScopedEnv> path_;
};

TEST_F(TrustInstall, WithoutCertutilTheSystemStoreIsStillDone) {
  const PathWithout path(tmp_, {"certutil"});
  const certinstall::LinuxTrustTargets targets = certinstall::linuxTrustTargets();
  EXPECT_FALSE(targets.certutil);
  EXPECT_TRUE(certinstall::findTool("certutil").empty());

  const certinstall::InstallResult result = install(paths_->caPath);
  ASSERT_FALSE(result.Err.has_value()) << result.Err->message();
  EXPECT_EQ(result.Message,
            "Local CA installed to the system trust store (curl and other programs).\n"
            "NSS database (Chrome) and Firefox profiles: skipped: certutil not found; install libnss3-tools (Debian, "
            "Ubuntu) or nss-tools (Fedora), then run -install-cert again");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / ".pki" / "nssdb"));
  const TinyHTTPSServer server(serverContext(*paths_));
  ASSERT_TRUE(curl(server.port()).status.has_value());

  const certinstall::UninstallResult removed = certinstall::UninstallTrustedCert();
  EXPECT_FALSE(removed.Err.has_value()) << removed.Err->message();
  EXPECT_EQ(removed.Stores, (std::vector<std::string>{
                                "NSS database " + (tmp_ / ".pki" / "nssdb").string() +
                                    ": skipped: certutil not found; install libnss3-tools (Debian, Ubuntu) or "
                                    "nss-tools (Fedora) to look into it",
                                systemStoreName() + ": removed",
                            }));
  EXPECT_FALSE(curl(server.port()).status.has_value()) << "the system still trusts the CA";
}

}  // namespace
}  // namespace printagent
