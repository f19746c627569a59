/*
 * Checks the origin allow-list from its parser up to whole requests. The first tests call
 * OriginPolicy and targetControlCharacters directly; the later ones pass requests to a Server
 * through the serve helper and look at the status, headers and body that come back. The fixture's
 * server has one exact and one wildcard origin, while the last tests build servers of their own.
 */
#include "printagent/origin_policy.hpp"

#include "support/serve.hpp"
#include "printagent/cors.hpp"
#include "printagent/print_request.hpp"
#include "printagent/server.hpp"

#include <gtest/gtest.h>

namespace printagent {
namespace {

using ::testsupport::serve;

TEST(OriginPolicy, ParsesTheListAndRefusesWhatIsNoOrigin) {
  // The blank entry and the one after the last comma vanish, leaving three. These keep the case
  // and the :80 they were written with, although the parsed origins are lower-cased and drop that
  // default port.
  const auto policy = OriginPolicy::parse(" https://pos.example.com, ,https://*.Shop.Example:8443,http://192.168.1.5:80,");
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_FALSE(policy->allowsAll());
  EXPECT_EQ(policy->entries(),
            (std::vector<std::string>{"https://pos.example.com", "https://*.Shop.Example:8443", "http://192.168.1.5:80"}));
  EXPECT_TRUE(OriginPolicy::parse("")->allowsAll());
  EXPECT_TRUE(OriginPolicy::parse(" , ")->allowsAll());

  for (const std::string_view bad : {"pos.example.com", "ftp://pos.example.com", "https://", "https://pos.example.com/",
                                     "https://pos.example.com/app", "https://pos.example.com:", "https://pos.example.com:0",
                                     "https://pos.example.com:65536", "https://pos.example.com:x", "https://a..b",
                                     "https://*.", "https://*", "https://[::1", "https://[nope]", "https://a b.example",
                                     "https://user@pos.example.com"}) {
    const auto refused = OriginPolicy::parse(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_NE(refused.error().message().find("is not scheme://host[:port]"), std::string::npos) << bad;
  }
}

TEST(OriginPolicy, MatchesExactOriginsAndSubdomainsOfWildcards) {
  const auto policy =
      OriginPolicy::parse("https://pos.example.com,https://*.shop.example,http://192.168.1.5:8080,https://[::1]:9443");
  ASSERT_TRUE(policy);
  struct Case {
    std::string_view origin;
    bool allowed;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"https://pos.example.com", true},
           {"HTTPS://POS.EXAMPLE.COM", true},
           {"https://pos.example.com:443", true},
           {"https://pos.example.com:8443", false},
           {"http://pos.example.com", false},
           {"https://evil.example.com", false},
           {"https://pos.example.com.evil.example", false},
           {"https://a.shop.example", true},
           {"https://a.b.shop.example", true},
           {"https://shop.example", false},
           {"https://evilshop.example", false},
           {"https://*.shop.example", false},
           {"http://a.shop.example", false},
           {"http://192.168.1.5:8080", true},
           {"http://192.168.1.5", false},
           {"https://[::1]:9443", true},
           {"null", false},
           {"", false},
           {"https://pos.example.com/", false},
       }) {
    EXPECT_EQ(policy->allows(c.origin), c.allowed) << c.origin;
  }
  // The empty list answers before anything is parsed, so even a value that is no origin passes.
  EXPECT_TRUE(OriginPolicy().allows("null")) << "an empty list allows every origin";
}

TEST(TargetControlCharacters, NamesTheFieldThatHoldsOne) {
  struct Case {
    printRequest req;
    std::optional<std::string> refusal;
  };
  // White space around a field is accepted, even line breaks, but a line break inside it is
  // refused. The explicit length 11 keeps the NUL and the text after it, which a plain literal
  // would lose. The bytes c2 85 are the control character U+0085 in UTF-8; that literal is split
  // because "Ba" would be read as more hex digits. 厨房 contains the bytes 8e and 88 as parts of
  // characters, so testing single bytes for that control range would refuse it wrongly.
  const Case cases[] = {
      {{.ConnType = "lan", .Address = "192.168.1.50", .PrinterName = "Kitchen"}, std::nullopt},
      {{.ConnType = " usb\t", .Address = "\n192.168.1.50 ", .PrinterName = "\tKitchen Printer\r\n"}, std::nullopt},
      {{.PrinterName = "Küche – 厨房"}, std::nullopt},
      {{.PrinterName = std::string("Kitchen\0Bar", 11)}, "printer_name must not contain control characters"},
      {{.PrinterName = "Kitchen\nBar"}, "printer_name must not contain control characters"},
      {{.PrinterName = "Kitchen\x7f"}, "printer_name must not contain control characters"},
      {{.PrinterName = "Kitchen\xc2\x85" "Bar"}, "printer_name must not contain control characters"},
      {{.Address = "192.168.1.50\r\nX: y"}, "address must not contain control characters"},
      {{.ConnType = "u\x1bsb"}, "conn_type must not contain control characters"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(targetControlCharacters(c.req), c.refusal) << c.req.PrinterName << c.req.Address << c.req.ConnType;
  }
}

// The API with -allow-origin, as requests reach it.
class AllowOrigin : public ::testing::Test {
 protected:
  static Config config(std::string allowOrigin) {
    return Config{.Port = 9110, .Version = "1.0.0", .Platform = "linux/amd64", .TLS = true,
                  .AllowOrigin = std::move(allowOrigin), .HostNames = {"localhost", "shop-pc.local"}};
  }
  const Server server_{config("https://pos.example.com,https://*.shop.example"), ::testsupport::testServices()};
};

TEST_F(AllowOrigin, AListedOriginIsNamedInTheAnswerWithVary) {
  // The second origin matches only through the wildcard, and the answer must carry the origin
  // itself rather than the list entry.
  for (const std::string origin : {"https://pos.example.com", "https://till-2.shop.example"}) {
    const Response res = serve(server_, "GET", "/health", {{"Host", "127.0.0.1:9110"}, {"Origin", origin}});
    EXPECT_EQ(res.result_int(), 200) << origin;
    EXPECT_EQ(res["Access-Control-Allow-Origin"], origin);
    EXPECT_EQ(res[http::field::vary], "Origin");
    EXPECT_EQ(res["Access-Control-Allow-Private-Network"], "true");

    const Response preflight = serve(server_, "OPTIONS", "/print",
                                     {{"Host", "localhost:9110"}, {"Origin", origin},
                                      {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(preflight.result_int(), 204);
    EXPECT_EQ(preflight["Access-Control-Allow-Origin"], origin);
  }
}

TEST_F(AllowOrigin, AnOriginOffTheListIsRefusedBeforeAnyHandler) {
  // The same 403 is expected for pages, printing, preflights and /nope, so neither the path nor
  // the method changes the answer.
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/health"}, {"GET", "/setup"}, {"GET", "/printers"}, {"OPTIONS", "/print"}, {"POST", "/print"},
      {"POST", "/print/test"}, {"GET", "/status"}, {"GET", "/nope"}};
  for (const auto& [method, target] : requests) {
    // A plain form or a text/plain fetch needs no preflight: the refusal must not depend on one.
    const Response res = serve(server_, method, target,
                               {{"Host", "127.0.0.1:9110"}, {"Origin", "https://evil.example"},
                                {"Content-Type", "text/plain"}},
                               R"({"address":"127.0.0.1","port":9,"data_base64":"eA=="})");
    EXPECT_EQ(res.result_int(), 403) << method << " " << target;
    EXPECT_EQ(res.body(), "{\"code\":0,\"message\":\"origin \\\"https://evil.example\\\" is not in -allow-origin\"}\n");
    // Without these headers a browser keeps the refusal from the page's script and fails its
    // preflight.
    for (const char* header : {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                               "Access-Control-Allow-Private-Network", "Access-Control-Allow-Headers"}) {
      EXPECT_EQ(res.find(header), res.end()) << header << " on " << method << " " << target;
    }
  }
  // Browsers send "null" for pages without a usable origin of their own, such as sandboxed frames;
  // with a list set it is refused.
  EXPECT_EQ(serve(server_, "GET", "/health", {{"Host", "localhost"}, {"Origin", "null"}}).result_int(), 403);
}

TEST_F(AllowOrigin, RequestsWithoutOriginAreServedAndForeignHostsRefused) {
  const Response curl = serve(server_, "GET", "/health", {{"Host", "127.0.0.1:9110"}});
  EXPECT_EQ(curl.result_int(), 200);
  EXPECT_EQ(curl.find("Access-Control-Allow-Origin"), curl.end());
  // Vary is expected without an Origin too, so that a cache does not hand this answer, which lacks
  // the allow header, to a page on a listed site.
  EXPECT_EQ(curl[http::field::vary], "Origin");

  EXPECT_EQ(serve(server_, "GET", "/health", {{"Host", "shop-pc.local:9110"}}).result_int(), 200);
  for (const std::string host : {"attacker.example", "attacker.example:9110", ""}) {
    // A rebound name: the attacker's page is same-origin to itself and sends no Origin.
    const Response res = serve(server_, "GET", "/printers", {{"Host", host}});
    EXPECT_EQ(res.result_int(), 421) << host;
    EXPECT_NE(res.body().find("is not a name of this agent"), std::string::npos) << res.body();
    EXPECT_EQ(res.find("Access-Control-Allow-Origin"), res.end());
  }
}

TEST(AllowOriginUnset, EveryOriginAndHostIsServedAsBefore) {
  const Server server(Config{.Port = 9110, .Version = "1.0.0", .Platform = "linux/amd64"}, ::testsupport::testServices());
  const Response res = serve(server, "GET", "/health", {{"Host", "attacker.example"}, {"Origin", "https://evil.example"}});
  EXPECT_EQ(res.result_int(), 200);
  // The star is the same for every origin, so no Vary is expected, and the foreign Host does not
  // lead to a 421 here.
  EXPECT_EQ(res["Access-Control-Allow-Origin"], "*");
  EXPECT_EQ(res.find(http::field::vary), res.end());
}

TEST(AllowOriginSetupPage, ListsTheAllowedOriginsInBothLanguages) {
  const Server server(Config{.Port = 9110, .AllowOrigin = "https://pos.example.com,https://*.shop.example"},
                      ::testsupport::testServices());
  const Response page = serve(server, "GET", "/setup", {{"Host", "localhost:9110"}});
  ASSERT_EQ(page.result_int(), 200);
  EXPECT_NE(page.body().find("<h2>Allowed POS sites</h2>"), std::string::npos);
  EXPECT_NE(page.body().find("<h2>允许的 POS 网站</h2>"), std::string::npos);
  // The wildcard is shown as it was written, not as the bare domain kept for matching.
  EXPECT_NE(page.body().find("<li><code>https://*.shop.example</code></li>"), std::string::npos);

  const Server open(Config{.Port = 9110}, ::testsupport::testServices());
  EXPECT_EQ(serve(open, "GET", "/setup").body().find("Allowed POS sites"), std::string::npos);
}

}  // namespace
}  // namespace printagent
