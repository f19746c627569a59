#include "printagent/setup.hpp"

#include "printagent/server.hpp"
#include "support/serve.hpp"
#include "printagent/certs/cert_dir.hpp"
#include "printagent/certs/lan_addresses.hpp"
#include "printagent/certs/pem.hpp"
#include "printagent/certs/test_support.hpp"
#include "support/serve.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace printagent {
namespace {
namespace fs = std::filesystem;

using ::testsupport::testServices;
using namespace std::string_literals;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::readFile;
using testsupport::writeFile;

using ::testsupport::serve;
using ::testsupport::testServices;

Response getSetup(const std::string& bindHost, std::int64_t port) {
  const Server server(Config{.Port = port, .BindHost = bindHost}, testServices());
  return serve(server, "GET", "/setup");
}

std::size_t count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

// The part of the page that belongs to one language panel.
std::string_view panel(std::string_view page, std::string_view language) {
  const auto zh = page.find("<div id=\"panel-zh\"");
  return language == "en" ? page.substr(0, zh) : page.substr(zh);
}

// One LAN list item as the page shows it, written out by hand.
std::string lanItem(const std::string& url) {
  return fmt::format("<li><code>{0}</code> · <a href=\"{0}/setup\">/setup</a> · <a href=\"{0}/health\">/health</a></li>",
                     url);
}

TEST(SetupPage, PrimaryURLStandsFourTimesInCodeElements) {
  struct Case {
    std::string bindHost;
    std::int64_t port;
    std::string primary;
  };
  const Case cases[] = {
      {"127.0.0.1", 9110, "https://127.0.0.1:9110"},
      {"", 0, "https://127.0.0.1:9110"},
      {" localhost ", 8443, "https://127.0.0.1:8443"},
      {"0.0.0.0", 1, "https://127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    const Response res = getSetup(c.bindHost, c.port);
    const std::string& page = res.body();
    EXPECT_EQ(res.result_int(), 200) << c.bindHost;
    EXPECT_EQ(res[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    EXPECT_EQ(count(page, "<code>" + c.primary + "</code>"), 4U) << c.bindHost;
    EXPECT_EQ(count(panel(page, "en"), "<code>" + c.primary + "</code>"), 2U);
    EXPECT_EQ(count(page, "%"), 0U) << "a placeholder was left unfilled";
  }
}

TEST(SetupPage, ShowsEachLanguagesFallbackWhenNotOnAllInterfaces) {
  for (const std::string bindHost : {"127.0.0.1", "", "  ", "::", "localhost", "0.0.0.0:9110", "127.0.0.2", "0.0.0.00"}) {
    const std::string page = getSetup(bindHost, 9110).body();
    const std::string_view en = panel(page, "en");
    const std::string_view zh = panel(page, "zh");
    EXPECT_EQ(count(en, kLANFallbackEN), 1U) << bindHost;
    EXPECT_EQ(count(zh, kLANFallbackZH), 1U) << bindHost;
    EXPECT_EQ(count(en, kLANFallbackZH) + count(zh, kLANFallbackEN), 0U) << bindHost;
    EXPECT_EQ(count(page, "<ul><li>"), 0U) << bindHost;
    // The block stands on a line of its own, before the numbered iPad steps.
    EXPECT_EQ(count(en, fmt::format("</p>\n{}\n<ol class=\"steps\">", kLANFallbackEN)), 1U);
    EXPECT_EQ(count(zh, fmt::format("</p>\n{}\n<ol class=\"steps\">", kLANFallbackZH)), 1U);
  }
}

TEST(SetupPage, ListsThisMachinesLANURLsInBothPanelsOnAllInterfaces) {
  const std::vector<std::string> addresses = LocalIPv4SANs();
  const std::string page = getSetup(" 0.0.0.0\t", 8443).body();
  std::string block;
  if (addresses.empty()) {
    block = std::string(kLANFallbackEN);
  } else {
    block = "<ul>";
    for (const std::string& address : addresses) {
      block += lanItem(fmt::format("https://{}:8443", address));
    }
    block += "</ul>";
  }
  EXPECT_EQ(count(panel(page, "en"), "\n" + block + "\n"), 1U) << page;
  if (!addresses.empty()) {
    EXPECT_EQ(count(panel(page, "zh"), "\n" + block + "\n"), 1U);
    EXPECT_EQ(count(page, kLANFallbackEN) + count(page, kLANFallbackZH), 0U);
  }
  // Every URL of the page is HTTPS: the server does not even know whether it serves TLS.
  EXPECT_EQ(count(page, "http://"), 0U);
}

TEST(SetupPage, NamesTheOneBoundAddressEverywhere) {
  const std::string page = getSetup(" 192.0.2.2 ", 8443).body();
  const std::string block = "<ul>" + lanItem("https://192.0.2.2:8443") + "</ul>";
  for (const char* language : {"en", "zh"}) {
    EXPECT_EQ(count(panel(page, language), "\n" + block + "\n"), 1U) << language;
  }
  EXPECT_EQ(count(page, "<code>https://192.0.2.2:8443</code>"), 6U) << "four primary URLs and one item per panel";
  EXPECT_EQ(count(page, "://127.0.0.1"), 0U);
  EXPECT_EQ(count(page, kLANFallbackEN) + count(page, kLANFallbackZH), 0U);
}

TEST(SetupPage, LANAdviceKeepsPort9110WhateverPortIsServed) {
  const std::string page = getSetup("127.0.0.1", 8443).body();
  EXPECT_EQ(count(page, "https://127.0.0.1:8443"), 4U);
  EXPECT_EQ(count(page, "127.0.0.1:9110"), 0U);
  EXPECT_EQ(count(panel(page, "en"), "<code>https://&lt;LAN-IP&gt;:9110</code>"), 1U);
  EXPECT_EQ(count(panel(page, "zh"), "<code>https://&lt;局域网IP&gt;:9110</code>"), 1U);
}

TEST(SetupPage, WrongMethodsGet405OnBothRoutes) {
  const Server server(Config{.BindHost = "127.0.0.1"}, testServices());
  for (const std::string method : {"POST", "HEAD", "get", "PUT"}) {
    for (const std::string target : {"/setup", "/ca.pem"}) {
      const Response res = serve(server, method, target);
      EXPECT_EQ(res.result_int(), 405) << method << " " << target;
      EXPECT_EQ(res.body(), "{\"code\":0,\"message\":\"method not allowed\"}\n");
      EXPECT_EQ(res[http::field::content_type], "application/json");
    }
  }
}

TEST(SetupPageTemplate, HasOnlyTheEightPlaceholdersAndNoTabsCRsOrFinalNewline) {
  const std::string_view tmpl = setupPageHTML;
  ASSERT_FALSE(tmpl.empty());
  EXPECT_EQ(count(tmpl, "%[1]s"), 4U);
  EXPECT_EQ(count(tmpl, "%[2]s"), 1U);
  EXPECT_EQ(count(tmpl, "%[3]s"), 1U);
  EXPECT_EQ(count(tmpl, "%[4]s"), 1U);
  EXPECT_EQ(count(tmpl, "%[5]s"), 1U);
  EXPECT_EQ(count(tmpl, "%"), 8U) << "a percent sign besides the placeholders";
  EXPECT_EQ(tmpl.find('\t'), std::string_view::npos);
  EXPECT_EQ(tmpl.find('\r'), std::string_view::npos);
  EXPECT_NE(tmpl.back(), '\n');
  EXPECT_TRUE(tmpl.ends_with("</html>"));
  // Each LAN block has a line of its own in its own panel.
  EXPECT_EQ(count(panel(tmpl, "en"), "\n%[2]s\n"), 1U);
  EXPECT_EQ(count(panel(tmpl, "zh"), "\n%[3]s\n"), 1U);
  // So does each section on the allowed origins, after the CA download.
  EXPECT_EQ(count(panel(tmpl, "en"), "</section>\n%[4]s<section>"), 1U);
  EXPECT_EQ(count(panel(tmpl, "zh"), "</section>\n%[5]s<section>"), 1U);
}

TEST(SetupPageTemplate, MarkupHasWhatTheScriptAndBrowsersNeed) {
  const std::string_view tmpl = setupPageHTML;
  const std::string_view musts[] = {
      "<!DOCTYPE html>\n<html lang=\"en\">",
      "<meta charset=\"utf-8\">",
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">",
      "<title>Brelin Print Agent Setup</title>",
      "<button id=\"btn-en\" class=\"active\" type=\"button\" onclick=\"setLang('en')\">English</button>",
      "<button id=\"btn-zh\" type=\"button\" onclick=\"setLang('zh')\">中文</button>",
      "<div id=\"panel-en\" class=\"panel active\">",
      "<div id=\"panel-zh\" class=\"panel\">",
      ".panel{display:none}",
      ".panel.active{display:block}",
      "localStorage.setItem('brelin-setup-lang', lang)",
      "localStorage.getItem('brelin-setup-lang') === 'zh'",
  };
  for (const std::string_view must : musts) {
    EXPECT_EQ(count(tmpl, must), 1U) << must;
  }
  // Every element the script looks up exists in the markup.
  for (auto at = tmpl.find("getElementById('"); at != std::string_view::npos;
       at = tmpl.find("getElementById('", at + 1)) {
    const auto start = at + std::string_view("getElementById('").size();
    const std::string_view id = tmpl.substr(start, tmpl.find('\'', start) - start);
    EXPECT_EQ(count(tmpl, fmt::format("id=\"{}\"", id)), 1U) << id;
  }
  // The page's own links are relative, so they reach the agent at whatever address it was opened.
  EXPECT_EQ(count(tmpl, "href=\"/ca.pem\""), 2U);
  EXPECT_EQ(count(tmpl, "href=\"/health\""), 2U);
}

TEST(FillPlaceholders, ReplacesExactlyThePositionalTokensOnce) {
  struct Case {
    std::string tmpl, want;
  };
  const Case cases[] = {
      {"a%[1]sb%[2]sc%[3]sd", "aONEbTWOcTHREEd"},
      {"%[3]s%[1]s%[3]s", "THREEONETHREE"},
      {"%[1]s", "ONE"},
      {"no tokens", "no tokens"},
      {"", ""},
      {"%[4]s|%[5]s", "FOUR|FIVE"},
      // Anything that is not one of the five tokens is copied as it is.
      {"%[6]s %[0]s %[1] %1s %%[2]s %", "%[6]s %[0]s %[1] %1s %TWO %"},
      {"%[1", "%[1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fillPlaceholders(c.tmpl, {"ONE", "TWO", "THREE", "FOUR", "FIVE"}), c.want) << c.tmpl;
  }
  // Inserted text is never read as a template.
  EXPECT_EQ(fillPlaceholders("%[1]s|%[2]s", {"%[2]s", "x"}), "%[2]s|x");
}

TEST(HTMLEscape, ReplacesExactlyFiveCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"&'<>\"", "&amp;&#39;&lt;&gt;&#34;"},
      {"https://127.0.0.1:9110", "https://127.0.0.1:9110"},
      {"a&amp;b", "a&amp;amp;b"},
      {"中文 é %[1]s\t/`=", "中文 é %[1]s\t/`="},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(htmlEscape(in), want) << in;
  }
}

TEST(BuildLANListHTML, OneEscapedItemPerURLInOrder) {
  EXPECT_EQ(buildLANListHTML({}), "");
  EXPECT_EQ(buildLANListHTML({"https://10.0.0.5:9110"}),
            "<ul><li><code>https://10.0.0.5:9110</code> · <a href=\"https://10.0.0.5:9110/setup\">/setup</a> · "
            "<a href=\"https://10.0.0.5:9110/health\">/health</a></li></ul>");
  EXPECT_EQ(buildLANListHTML({"https://192.168.1.23:9110", "x\"><b a='&'>"}),
            "<ul>" + lanItem("https://192.168.1.23:9110") + lanItem("x&#34;&gt;&lt;b a=&#39;&amp;&#39;&gt;") + "</ul>");
}

TEST(LanListOr, FallsBackOnlyForBlankBlocks) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "FALLBACK"},
      {" \t\n", "FALLBACK"},
      {"\u3000\u00a0", "FALLBACK"},
      {" <ul></ul>\n", " <ul></ul>\n"},
  };
  for (const auto& [block, want] : cases) {
    EXPECT_EQ(lanListOr(block, "FALLBACK"), want) << block;
  }
}

// A PEM certificate made by the agent's own certificate code, with text around it.
std::string caFileText(const fs::path& workDir, const std::string& comment) {
  const auto made = EnsureLocalhostCert((workDir / "made").string(), {}, false);
  EXPECT_TRUE(made.has_value());
  return comment + "\n" + readFile(made->caPath) + "trailer\n";
}

TEST(CADownload, ServesTheFileBytesAfreshUntilItIsGone) {
  const TempDir dir;
  const fs::path ca = dir / "certs" / "ca.pem";
  const Server server(Config{.BindHost = "127.0.0.1", .CertDir = "  " + (dir / "certs").string() + "\n"},
                      testServices());
  // A file holding a certificate is served byte for byte, and a replaced file is served at once.
  for (const std::string& bytes : {caFileText(dir.path(), "first"), caFileText(dir / "other", "second")}) {
    fs::create_directories(ca.parent_path());
    writeFile(ca, bytes);
    const Response res = serve(server, "GET", "/ca.pem");
    EXPECT_EQ(res.result_int(), 200);
    EXPECT_EQ(res.body(), bytes);
    EXPECT_EQ(res[http::field::content_type], "application/x-pem-file");
    EXPECT_EQ(res[http::field::content_disposition], "attachment; filename=\"brelin-print-agent-ca.pem\"");
    EXPECT_EQ(res[http::field::cache_control], "no-store");
  }
  fs::remove(ca);
  fs::create_directory(ca);  // a directory of that name is no file either
  for (int round = 0; round < 2; ++round) {
    const Response res = serve(server, "GET", "/ca.pem");
    EXPECT_EQ(res.result_int(), 404);
    EXPECT_EQ(res.body(), "{\"code\":0,\"message\":\"ca.pem not found\"}\n");
    EXPECT_EQ(res[http::field::content_type], "application/json");
    EXPECT_EQ(res[http::field::cache_control], "no-store");
    fs::remove(ca);
  }
}

// Only a regular file of the agent's user that holds a certificate is served: a link (to a
// private key, say), a FIFO, a file too large or one without a certificate gets a 500 that
// says why, and nothing of its contents.
TEST(CADownload, RefusesWhatIsNoCertificateFileOfTheAgent) {
  const TempDir dir;
  const fs::path certs = dir / "certs";
  fs::create_directories(certs);
  const fs::path ca = certs / "ca.pem";
  const Server server(Config{.BindHost = "127.0.0.1", .CertDir = certs.string()}, testServices());
  const std::string secret = "-----BEGIN OPENSSH PRIVATE KEY-----\nc2VjcmV0\n-----END OPENSSH PRIVATE KEY-----\n";
  writeFile(dir / "id_rsa", secret);
  const std::string certificate = caFileText(dir.path(), "");
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string message;
  };
  const Case cases[] = {
      {"a link to a private key", [&] { fs::create_symlink(dir / "id_rsa", ca); },
       "ca.pem cannot be served: it is a symbolic link"},
      {"a link to a certificate", [&] {
         writeFile(dir / "real.pem", certificate);
         fs::create_symlink(dir / "real.pem", ca);
       },
       "ca.pem cannot be served: it is a symbolic link"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(ca.c_str(), 0600), 0); }, "ca.pem cannot be served: it is not a regular file"},
      {"more than 64 KiB", [&] { writeFile(ca, certificate + std::string(certs::kMaxPEMFileBytes, '#')); },
       "ca.pem cannot be served: it is larger than 64 KiB"},
      {"a private key", [&] { writeFile(ca, secret); }, "ca.pem cannot be served: it holds no PEM certificate"},
      {"text", [&] { writeFile(ca, "not a certificate\0\xff\r\n"s); },
       "ca.pem cannot be served: it holds no PEM certificate"},
  };
  for (const Case& c : cases) {
    c.make();
    const Response res = serve(server, "GET", "/ca.pem");
    EXPECT_EQ(res.result_int(), 500) << c.name;
    EXPECT_EQ(res.body(), fmt::format("{{\"code\":0,\"message\":\"{}\"}}\n", c.message)) << c.name;
    EXPECT_EQ(res[http::field::content_disposition], "") << c.name;
    fs::remove(ca);
  }
  EXPECT_EQ(readFile(dir / "id_rsa"), secret);
}

TEST(CADownload, RefusesAFileOfAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a file to another user needs root";
  }
  const TempDir dir;
  const fs::path ca = dir / "certs" / "ca.pem";
  fs::create_directories(ca.parent_path());
  writeFile(ca, caFileText(dir.path(), ""));
  ASSERT_EQ(::chown(ca.c_str(), 65534, 65534), 0);
  const Server server(Config{.BindHost = "127.0.0.1", .CertDir = ca.parent_path().string()}, testServices());
  const Response res = serve(server, "GET", "/ca.pem");
  EXPECT_EQ(res.result_int(), 500);
  EXPECT_EQ(res.body(), "{\"code\":0,\"message\":\"ca.pem cannot be served: it belongs to another user\"}\n");
}

TEST(CADownload, BlankCertDirMeansTheDefaultDirectoryOrElseTheWorkingDirectory) {
  const TempDir home;
  const TempDir cwd;
  const ::testsupport::ScopedWorkingDirectory inCwd(cwd.path());
  const ScopedEnv noXDG("XDG_CONFIG_HOME", nullptr);
  const std::string fromCwd = caFileText(home.path(), "from the working directory");
  writeFile(cwd / "ca.pem", fromCwd);
  const Server server(Config{.BindHost = "127.0.0.1", .CertDir = " "},
                      testServices());
  {
    const ScopedEnv withHome("HOME", home.path().c_str());
    const auto defaultDir = DefaultCertDir();
    ASSERT_TRUE(defaultDir);
    fs::create_directories(*defaultDir);
    const std::string fromDefault = caFileText(home / "other", "from the default directory");
    writeFile(fs::path(*defaultDir) / "ca.pem", fromDefault);
    EXPECT_EQ(serve(server, "GET", "/ca.pem").body(), fromDefault);
  }
  {
    const ScopedEnv withoutHome("HOME", nullptr);
    ASSERT_FALSE(DefaultCertDir());
    EXPECT_EQ(serve(server, "GET", "/ca.pem").body(), fromCwd);
  }
}

}  // namespace
}  // namespace printagent
