#include "printagent/setup.hpp"

#include "base/files.hpp"
#include "base/strings.hpp"
#include "printagent/envelope.hpp"
#include "printagent/handlers.hpp"
#include "printagent/origin_policy.hpp"
#include "printagent/setup_page_html.hpp"
#include "printagent/certs/cert_dir.hpp"
#include "printagent/certs/lan_addresses.hpp"
#include "printagent/certs/pem.hpp"
#include "printagent/certs/x509_builder.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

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

asio::awaitable<void> handleSetup(const Config& cfg, const Services& /*services*/, Response& w, Request& r) {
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

namespace {

// Why ca.pem cannot be served, in the words of the answer; the path stays out of it.
std::string_view unservableReason(boost::system::error_code cause) {
  namespace errc = boost::system::errc;
  if (cause == errc::too_many_symbolic_link_levels) {
    return "it is a symbolic link";
  }
  if (cause == errc::file_too_large) {
    return "it is larger than 64 KiB";
  }
  if (cause == errc::operation_not_permitted) {
    return "it belongs to another user";
  }
  if (cause == errc::invalid_argument) {
    return "it is not a regular file";
  }
  return "it cannot be read";
}

bool holdsCertificate(std::string_view pem) {
  const std::optional<std::string> der = certs::firstPEMBlock(pem);
  return der && certs::parseCertificate(certs::asBytes(*der)).has_value();
}

}  // namespace

asio::awaitable<void> handleCA(const Config& cfg, const Services& /*services*/, Response& w, Request& r) {
  if (!allowMethod(w, r, "GET")) {
    co_return;
  }
  const std::string dir = certDirOf(cfg);
  // Read afresh on every request, so a CA replaced on disk is served at once; only a regular
  // file of the agent's user, never through a link, and only when it is a certificate.
  const base::Result<std::string> pem = base::readOwnFile(
      dir.empty() ? std::string("ca.pem") : (std::filesystem::path(dir) / "ca.pem").string(), certs::kMaxPEMFileBytes);
  w.set(http::field::cache_control, "no-store");
  if (!pem) {
    const boost::system::error_code cause = pem.error().cause();
    if (cause == boost::system::errc::no_such_file_or_directory || cause == boost::system::errc::is_a_directory) {
      writeErr(w, 404, "ca.pem not found");
    } else {
      writeErr(w, 500, fmt::format("ca.pem cannot be served: {}", unservableReason(cause)));
    }
    co_return;
  }
  if (!holdsCertificate(*pem)) {
    writeErr(w, 500, "ca.pem cannot be served: it holds no PEM certificate");
    co_return;
  }
  w.set(http::field::content_type, "application/x-pem-file");
  w.set(http::field::content_disposition, "attachment; filename=\"brelin-print-agent-ca.pem\"");
  w.body() = *pem;
}

}  // namespace printagent
