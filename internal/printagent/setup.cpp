#include "printagent/setup.hpp"

#include "base/files.hpp"
#include "base/strings.hpp"
#include "printagent/envelope.hpp"
#include "printagent/handlers.hpp"
#include "printagent/origin_policy.hpp"
#include "printagent/setup_page_html.hpp"
#include "printagent/certs/cert_dir.hpp"
#include "printagent/certs/lan_addresses.hpp"

#include <filesystem>

namespace printagent {
namespace asio = boost::asio;

const std::string_view setupPageHTML = kSetupPageBytes;

std::string fillPlaceholders(std::string_view tmpl, const std::array<std::string_view, 5>& args) {
  std::string out;
  std::size_t inserted = 0;
  for (const std::string_view arg : args) {
    inserted += arg.size();
  }
  out.reserve(tmpl.size() + 4 * inserted);
  std::size_t copied = 0;
  // One pass from left to right: inserted text is never searched for placeholders.
  for (std::size_t at = tmpl.find("%[", copied); at != std::string_view::npos; at = tmpl.find("%[", at + 1)) {
    const std::string_view token = tmpl.substr(at, 5);
    if (token.size() == 5 && token[2] >= '1' && token[2] <= '5' && token.substr(3) == "]s") {
      out.append(tmpl.substr(copied, at - copied)).append(args[static_cast<std::size_t>(token[2] - '1')]);
      copied = at + 5;
    }
  }
  out.append(tmpl.substr(copied));
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string buildLANListHTML(const std::vector<std::string>& urls) {
  if (urls.empty()) {
    return {};
  }
  std::string out = "<ul>";
  for (const std::string& url : urls) {
    const std::string escaped = htmlEscape(url);
    out.append("<li><code>").append(escaped).append("</code> · <a href=\"").append(escaped);
    out.append("/setup\">/setup</a> · <a href=\"").append(escaped).append("/health\">/health</a></li>");
  }
  out += "</ul>";
  return out;
}

std::array<std::string, 2> allowedOriginsHTML(const std::vector<std::string>& origins) {
  if (origins.empty()) {
    return {};
  }
  std::string list = "<ul>";
  for (const std::string& origin : origins) {
    list.append("<li><code>").append(htmlEscape(origin)).append("</code></li>");
  }
  list += "</ul>";
  return {"<section>\n<h2>Allowed POS sites</h2>\n<p>Only pages of these sites may use the agent "
          "(<code>-allow-origin</code>):</p>\n" + list + "\n</section>\n",
          "<section>\n<h2>允许的 POS 网站</h2>\n<p>只有这些网站的页面可以使用 Agent（<code>-allow-origin</code>）：</p>\n" +
              list + "\n</section>\n"};
}

std::string_view lanListOr(std::string_view block, std::string_view fallback) {
  return base::TrimSpace(block).empty() ? fallback : block;
}

asio::awaitable<void> handleSetup(const Config& cfg, const Services& /*services*/, Response& w, const Request& r) {
  if (!allowMethod(w, r, "GET")) {
    co_return;
  }
  // The page always names HTTPS URLs: POS pages can only use the agent over HTTPS.
  const ListenURLs urls = BridgeListenURLs(true, cfg.BindHost, cfg.Port);
  const std::string lanBlock = buildLANListHTML(urls.lan);
  const std::string primary = htmlEscape(urls.primary);
  w.set(http::field::content_type, "text/html; charset=utf-8");
  w.set(http::field::cache_control, "no-store");
  const auto origins = OriginPolicy::parse(cfg.AllowOrigin);
  const std::array<std::string, 2> allowed = allowedOriginsHTML(origins ? origins->entries() : std::vector<std::string>{});
  w.body() = fillPlaceholders(setupPageHTML, {primary, lanListOr(lanBlock, kLANFallbackEN),
                                              lanListOr(lanBlock, kLANFallbackZH), allowed[0], allowed[1]});
}

std::string certDirOf(const Config& cfg) {
  const std::string_view configured = base::TrimSpace(cfg.CertDir);
  if (!configured.empty()) {
    return std::string(configured);
  }
  auto fallback = DefaultCertDir();
  return fallback ? std::move(*fallback) : std::string();
}

asio::awaitable<void> handleCA(const Config& cfg, const Services& /*services*/, Response& w, const Request& r) {
  if (!allowMethod(w, r, "GET")) {
    co_return;
  }
  const std::string dir = certDirOf(cfg);
  // Read afresh on every request, so a CA replaced on disk is served at once.
  const base::Result<std::string> pem =
      base::ReadFile(dir.empty() ? std::string("ca.pem") : (std::filesystem::path(dir) / "ca.pem").string());
  w.set(http::field::cache_control, "no-store");
  if (!pem) {
    writeErr(w, 404, "ca.pem not found");
    co_return;
  }
  w.set(http::field::content_type, "application/x-pem-file");
  w.set(http::field::content_disposition, "attachment; filename=\"brelin-print-agent-ca.pem\"");
  w.body() = *pem;
}

}  // namespace printagent
