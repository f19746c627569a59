#include "printagent/setup.hpp"

#include "base/strings.hpp"
#include "printagent/envelope.hpp"
#include "printagent/handlers.hpp"
#include "printagent/setup_page_html.hpp"
#include "printagent/certs/cert_dir.hpp"
#include "printagent/certs/lan_addresses.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

namespace printagent {
namespace asio = boost::asio;

const std::string_view setupPageHTML = kSetupPageBytes;

namespace {

// The whole file, or nothing when it cannot be opened or read (a directory fails the read).
std::optional<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string contents;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ::close(fd);
      return n == 0 ? std::optional<std::string>(std::move(contents)) : std::nullopt;
    }
    contents.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string fillPlaceholders(std::string_view tmpl, const std::array<std::string_view, 3>& args) {
  std::string out;
  out.reserve(tmpl.size() + 4 * (args[0].size() + args[1].size() + args[2].size()));
  std::size_t copied = 0;
  // One pass from left to right: inserted text is never searched for placeholders.
  for (std::size_t at = tmpl.find("%[", copied); at != std::string_view::npos; at = tmpl.find("%[", at + 1)) {
    const std::string_view token = tmpl.substr(at, 5);
    if (token.size() == 5 && token[2] >= '1' && token[2] <= '3' && token.substr(3) == "]s") {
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
  w.body() = fillPlaceholders(setupPageHTML,
                              {primary, lanListOr(lanBlock, kLANFallbackEN), lanListOr(lanBlock, kLANFallbackZH)});
}

namespace {

// The CA download's directory: CertDir trimmed, else the default one ("" if there is none).
std::string certDir(const Config& cfg) {
  const std::string_view configured = base::TrimSpace(cfg.CertDir);
  if (!configured.empty()) {
    return std::string(configured);
  }
  auto fallback = DefaultCertDir();
  return fallback ? std::move(*fallback) : std::string();
}

}  // namespace

asio::awaitable<void> handleCA(const Config& cfg, const Services& /*services*/, Response& w, const Request& r) {
  if (!allowMethod(w, r, "GET")) {
    co_return;
  }
  const std::string dir = certDir(cfg);
  // Read afresh on every request, so a CA replaced on disk is served at once.
  const std::optional<std::string> pem =
      readWholeFile(dir.empty() ? std::string("ca.pem") : (std::filesystem::path(dir) / "ca.pem").string());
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
