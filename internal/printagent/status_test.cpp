/*
 * Checks the status view on two levels. The plain tests call its helpers and the parts it draws on
 * directly: the host check, the Accept and duration functions, the job history and the certificate
 * reader. The StatusView tests send whole requests through a Server and look at status, headers
 * and body. Their fixture makes a fresh certificate directory and job history for each test, while
 * the log and the dispatcher behind the services are shared by the whole program.
 */
#include "printagent/status.hpp"

#include "base/log.hpp"
#include "printagent/host_check.hpp"
#include "printagent/job_history.hpp"
#include "printagent/server.hpp"
#include "printagent/certs/cert_dir.hpp"
#include "printagent/certs/cert_info.hpp"
#include "printagent/certs/test_support.hpp"
#include "support/serve.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace printagent {
namespace {
namespace json = boost::json;
using testsupport::openssl;
using testsupport::TempDir;

// Covers what counts as the agent's own name: localhost, a literal IP address, or a name from the
// certificate, in any case and with or without a port. IPv6 needs its brackets, a bare number is
// no address, and a name must match as a whole: being a prefix of a longer host is not enough.
TEST(HostNamesAgent, LocalhostIPAddressesAndTheCertificatesNames) {
  const std::vector<std::string> names = {"localhost", "Shop-PC.local"};
  struct Case {
    std::string_view host;
    bool names;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"localhost", true},
           {"localhost:9110", true},
           {"LocalHost.:9110", true},
           {"127.0.0.1:9110", true},
           {"192.168.1.5", true},
           {"[::1]:9110", true},
           {"[fe80::1]", true},
           {"shop-pc.local:9110", true},
           {"attacker.example", false},
           {"attacker.example:9110", false},
           {"shop-pc.local.attacker.example", false},
           {"evil.localhost", false},
           {"2130706433", false},
           {"", false},
           {":9110", false},
           {"localhost:", true},
           {"localhost:x", false},
           {"[::1", false},
           {"[::1]x", false},
           {"::1", false},
       }) {
    EXPECT_EQ(hostNamesAgent(c.host, names), c.names) << c.host;
  }
  // The same host passes with the certificate's names in the table above, so the list alone makes
  // the difference.
  EXPECT_FALSE(hostNamesAgent("shop-pc.local", {})) << "no certificate, no other names";
}

TEST(AcceptsHTML, BrowsersGetThePageAndToolsTheEnvelope) {
  struct Case {
    std::string_view accept;
    bool html;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,*/*;q=0.8", true},
           {"TEXT/HTML", true},
           {"application/json, text/*;q=0.5", true},
           {"*/*", false},
           {"application/json", false},
           {"", false},
           {"text/html;q=0", false},
           {"text/html; q=0.000, application/json", false},
           {"text/html;level=1;q=0.01", true},
           {"text/htmlx", false},
       }) {
    EXPECT_EQ(acceptsHTML(c.accept), c.html) << c.accept;
  }
}

// The values sit on both sides of the limits at a minute and an hour, where a wrong comparison
// would show. The last two have a remainder that must be cut off: 5 seconds after 3 h 4 min, 59
// seconds after 2 d 3 h.
TEST(HumanDuration, PicksTheTwoLargestUnits) {
  using std::chrono::seconds;
  EXPECT_EQ(humanDuration(seconds(0)), "0 s");
  EXPECT_EQ(humanDuration(seconds(59)), "59 s");
  EXPECT_EQ(humanDuration(seconds(60)), "1 min 0 s");
  EXPECT_EQ(humanDuration(seconds(3599)), "59 min 59 s");
  EXPECT_EQ(humanDuration(seconds(3 * 3600 + 4 * 60 + 5)), "3 h 4 min");
  EXPECT_EQ(humanDuration(seconds(2 * 86400 + 3 * 3600 + 59)), "2 d 3 h");
}

TEST(JobHistory, KeepsTheLatestFiftyNewestFirst) {
  JobHistory history;
  EXPECT_TRUE(history.newestFirst().empty());
  // bytes serves as a serial number. Five records more than fit are written, numbered 0 to
  // kCapacity + 4, so 0 to 4 must be gone and 5 is the oldest one left.
  for (std::size_t i = 0; i < JobHistory::kCapacity + 5; ++i) {
    history.record(JobRecord{.target = "lan 10.0.0." + std::to_string(i) + ":9100", .bytes = i});
  }
  const std::vector<JobRecord> jobs = history.newestFirst();
  ASSERT_EQ(jobs.size(), JobHistory::kCapacity);
  EXPECT_EQ(jobs.front().bytes, JobHistory::kCapacity + 4);
  EXPECT_EQ(jobs.back().bytes, 5U);
}

// Reads certificates made on the spot and compares the CA's fingerprint with what the openssl tool
// prints, so the reader is not measured against itself.
TEST(CertificateInfo, ReadsNamesExpiryAndFingerprintAsOpenSSLDoes) {
  const TempDir dir;
  ASSERT_TRUE(EnsureLocalhostCert(dir.path(), {"shop-pc.local", "192.168.1.5"}, false));
  const auto info = certs::readCertificateInfo((dir / "cert.pem").string());
  ASSERT_TRUE(info) << info.error().message();
  // localhost and the two loopback addresses are in the certificate without being asked for, ahead
  // of the names passed in.
  EXPECT_EQ(info->dnsNames, (std::vector<std::string>{"localhost", "shop-pc.local"}));
  EXPECT_EQ(info->ipAddresses, (std::vector<std::string>{"127.0.0.1", "::1", "192.168.1.5"}));

  const auto ca = certs::readCertificateInfo((dir / "ca.pem").string());
  ASSERT_TRUE(ca);
  const std::string fingerprint = openssl({"x509", "-in", (dir / "ca.pem").string(), "-noout", "-fingerprint", "-sha256"});
  EXPECT_EQ(fingerprint, "sha256 Fingerprint=" + ca->sha256 + "\n");
  const std::string end = openssl({"x509", "-in", (dir / "ca.pem").string(), "-noout", "-checkend", "0"});
  // The CA must last more than a year from now; the tool's output just explains a failure.
  EXPECT_GT(ca->notAfter, std::time(nullptr) + 365L * 86400) << end;

  const auto missing = certs::readCertificateInfo((dir / "nothing.pem").string());
  ASSERT_FALSE(missing);
  // The message has to name the file, since readSection shows it as the reason in the view.
  EXPECT_NE(missing.error().message().find("nothing.pem"), std::string::npos) << missing.error().message();
}

// The status view through the API as a request reaches it, with a certificate directory of
// its own.
class StatusView : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test's body, so no test runs without its
  // certificates.
  void SetUp() override {
    ASSERT_TRUE(EnsureLocalhostCert(dir_.path(), {"shop-pc.local"}, false));
  }

  // Sends an Origin header with each request, as a page of another site would; without it, missing
  // CORS headers in the answer would prove little.
  static Response get(const Server& server, std::string_view host, std::string_view accept = "application/json",
                      const std::string& method = "GET") {
    return ::testsupport::serve(server, method, "/status",
                                {{"Host", std::string(host)}, {"Accept", std::string(accept)},
                                 {"Origin", "https://pos.example.com"}});
  }

  // The directory holds certificates whether or not tls is set, so the plain HTTP tests show that
  // the view ignores them by the setting and not for want of files.
  Config config(bool tls) const {
    return Config{.Port = 9110, .BindHost = "", .CertDir = dir_.path(), .Version = "1.2.3",
                  .Platform = "linux/amd64", .TLS = tls};
  }

  // The dispatcher shared by the test program, with a job history of this test's own.
  Services services() { return Services{.printers = ::testsupport::testServices().printers,
                                          .jobs = jobs_,
                                          .printing = ::testsupport::testServices().printing,
                                          .decoding = ::testsupport::testServices().decoding}; }

  TempDir dir_;
  // Tests add records after the Server is built and expect to see them, so Services has to refer
  // to this object and not copy it.
  JobHistory jobs_;
};

TEST_F(StatusView, TheEnvelopeShowsVersionCertificatesJobsNewestFirstAndTheLog) {
  const Server server(config(true), services());
  const auto now = std::chrono::system_clock::now();
  // Both records carry the same start time, so the order expected below can come just from the
  // order of recording: the usb job, recorded last, is shown first.
  jobs_.record(JobRecord{.started = now, .target = "lan 192.168.1.50:9100", .bytes = 120, .printed = true,
                                 .outcome = "printed", .duration = std::chrono::milliseconds(35)});
  jobs_.record(JobRecord{.started = now, .target = "usb Kitchen", .bytes = 64, .printed = false,
                                 .outcome = "lp: The printer or class does not exist.",
                                 .duration = std::chrono::milliseconds(12)});
  // Must stay the last line logged before the request, because the check below looks at the end of
  // the log. It compares the line's ending, which leaves room for a prefix.
  base::Log("[status-test] a line the view shows");

  const Response res = get(server, "127.0.0.1:9110");
  ASSERT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(res.find("Access-Control-Allow-Origin"), res.end()) << "no other site's page may read it";
  EXPECT_EQ(res[http::field::cache_control], "no-store");
  const json::object data = json::parse(res.body()).as_object().at("data").as_object();
  EXPECT_EQ(data.at("version"), "1.2.3");
  EXPECT_EQ(data.at("platform"), "linux/amd64");
  EXPECT_EQ(data.at("urls").at("primary"), "https://127.0.0.1:9110");

  const json::array& names = data.at("certificate").at("names").as_array();
  EXPECT_NE(std::ranges::find(names, json::value("shop-pc.local")), names.end()) << names;
  const auto ca = certs::readCertificateInfo((dir_ / "ca.pem").string());
  ASSERT_TRUE(ca);
  EXPECT_EQ(data.at("ca").at("sha256").as_string(), ca->sha256);
  ASSERT_FALSE(data.at("ca").at("trust").as_array().empty());
  // Shows that trust is really looked up: the CA was made in SetUp, so no store can know it yet.
  EXPECT_EQ(data.at("ca").at("trust").at(0).at("trusted"), false) << "a CA made a moment ago is nowhere installed";

  const json::array& shown = data.at("jobs").as_array();
  ASSERT_EQ(shown.size(), 2U);
  EXPECT_EQ(shown[0].at("target"), "usb Kitchen");
  EXPECT_EQ(shown[0].at("printed"), false);
  EXPECT_EQ(shown[0].at("outcome"), "lp: The printer or class does not exist.");
  EXPECT_EQ(shown[1].at("target"), "lan 192.168.1.50:9100");
  EXPECT_EQ(shown[1].at("bytes"), 120);
  EXPECT_EQ(shown[1].at("duration_ms"), 35);

  const json::array& log = data.at("log").as_array();
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(std::string_view(log.back().as_string()).ends_with("[status-test] a line the view shows")) << log.back();
  // Whether printers can be listed depends on the computer running the test, so either key will
  // do.
  EXPECT_TRUE(data.at("cups").as_object().contains("printers") || data.at("cups").as_object().contains("error"));
}

TEST_F(StatusView, OnlyRequestsAddressedToTheAgentAreAnswered) {
  const Server server(config(true), services());
  // One host of each accepted kind, the last in capitals and without a port.
  for (const std::string_view host : {"localhost:9110", "[::1]:9110", "shop-pc.local:9110", "SHOP-PC.LOCAL"}) {
    EXPECT_EQ(get(server, host).result_int(), 200) << host;
  }
  for (const std::string_view host : {"attacker.example:9110", "", "shop-pc.local.attacker.example"}) {
    const Response res = get(server, host);
    EXPECT_EQ(res.result_int(), 421) << host;
    EXPECT_EQ(res.find("Access-Control-Allow-Origin"), res.end());
    // A refusal must not carry any of the report along, and version stands in for the rest of it.
    EXPECT_EQ(res.body().find("\"version\""), std::string::npos);
  }
  // In plain HTTP there is no certificate, so its names count for nothing.
  const Server plain(config(false), services());
  // The TLS server above accepts this very host, and cert.pem still lies in the directory.
  EXPECT_EQ(get(plain, "shop-pc.local:9110").result_int(), 421);
  EXPECT_EQ(get(plain, "127.0.0.1:9110").result_int(), 200);
}

TEST_F(StatusView, APreflightOrAnotherMethodGetsNoCORSHeaders) {
  const Server server(config(true), services());
  // OPTIONS is refused like the others: a preflight that got permission headers would open the
  // view to pages of other sites.
  for (const std::string method : {"OPTIONS", "POST", "DELETE"}) {
    const Response res = get(server, "localhost", "application/json", method);
    EXPECT_EQ(res.result_int(), 405) << method;
    EXPECT_EQ(res.find("Access-Control-Allow-Origin"), res.end()) << method;
    EXPECT_EQ(res.find("Access-Control-Allow-Private-Network"), res.end()) << method;
  }
}

TEST_F(StatusView, BrowsersGetAnEscapedPageThatRunsNothing) {
  const Server server(config(true), services());
  // Puts markup, quotes and an ampersand into the fields that come from outside, and the log line
  // below does the same for the log. The page must show them as text.
  jobs_.record(JobRecord{.started = std::chrono::system_clock::now(), .target = "lan <script>alert(1)</script>:9100",
                                 .bytes = 3, .printed = false, .outcome = "dial tcp: \"refused\" & gone"});
  base::Log("[status-test] <img src=x onerror=alert(2)>");
  const Response res = get(server, "localhost:9110", "text/html,application/xhtml+xml,*/*;q=0.8");
  ASSERT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(res["Content-Security-Policy"], "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
  const std::string& page = res.body();
  EXPECT_NE(page.find("1.2.3"), std::string::npos);
  EXPECT_NE(page.find("lan &lt;script&gt;alert(1)&lt;/script&gt;:9100"), std::string::npos);
  EXPECT_NE(page.find("dial tcp: &#34;refused&#34; &amp; gone"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(2)&gt;"), std::string::npos);
  // The page has no such tags of its own, so finding one would mean that a job or log line got
  // through unescaped.
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_EQ(page.find("<form"), std::string::npos);
}

TEST_F(StatusView, PlainHTTPShowsNoCertificates) {
  const Server server(config(false), services());
  const Response res = get(server, "127.0.0.1");
  ASSERT_EQ(res.result_int(), 200);
  const json::object data = json::parse(res.body()).as_object().at("data").as_object();
  EXPECT_EQ(data.at("tls"), false);
  // The keys must be absent altogether, not present with an error or null.
  EXPECT_FALSE(data.contains("certificate"));
  EXPECT_FALSE(data.contains("ca"));
  EXPECT_EQ(data.at("urls").at("primary"), "http://127.0.0.1:9110");
}

}  // namespace
}  // namespace printagent
