// The status view: the agent's version, addresses, certificates, printers, latest jobs and log
// lines, gathered afresh for each request. It shows and changes nothing else: no form, no
// script, no data of the printed jobs.

#include "printagent/status.hpp"

#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "printagent/certinstall/trust_check.hpp"
#include "printagent/certs/cert_dir.hpp"
#include "printagent/certs/cert_info.hpp"
#include "printagent/certs/lan_addresses.hpp"
#include "printagent/envelope.hpp"
#include "printagent/host_check.hpp"
#include "printagent/printer/list_unix.hpp"
#include "printagent/setup.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <ctime>
#include <filesystem>
#include <iterator>
#include <optional>

namespace printagent {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// A certificate file's facts, or why they could not be read.
struct CertSection {
  // Readers test info, and error has meaning just when info is empty. A default section has both
  // empty, which is how server and ca stay in plain HTTP.
  std::optional<certs::CertificateInfo> info;
  std::string error;
};

// Everything one answer shows, as plain values: serveStatus fills it step by step, then hands it
// to reportJSON or reportHTML. Neither renderer asks the clock or opens a certificate, so both
// forms draw on the same facts.
struct StatusReport {
  std::string version;
  std::string platform;
  std::chrono::seconds uptime{};
  // Taken once, so that the Time row and the expiry marks on the page agree.
  std::time_t now = 0;
  bool tls = false;
  ListenURLs urls;
  CertSection server;
  CertSection ca;
  // Stays empty when the CA file could not be read, as there is then no certificate to look up.
  std::vector<certinstall::StoreTrust> trust;
  std::vector<std::string> printers;
  // Empty means the list was read, even if it holds no printers; both renderers choose between
  // list and error by this text alone.
  std::string printersError;
  std::vector<JobRecord> jobs;
  std::vector<std::string> log;
};

// Turns a failed read into text instead of passing the error on, so an unreadable certificate
// becomes a line in the view and the other sections still appear.
CertSection readSection(const std::string& path) {
  auto info = certs::readCertificateInfo(path);
  if (!info) {
    return {.info = std::nullopt, .error = info.error().message()};
  }
  return {.info = std::move(*info), .error = {}};
}

// A moment in local time, RFC 3339 with the zone's offset: 2026-12-15T16:30:05+01:00.
std::string rfc3339(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string out(text, n);
  // strftime writes the offset without a colon. The 24 characters of 2026-12-15T16:30:05+0100 get
  // one at index 22, which makes +01:00. strftime returns 0 when the text does not fit, and the
  // length check then keeps size() - 2 from wrapping around.
  if (out.size() >= 5) {
    out.insert(out.size() - 2, ":");
  }
  return out;
}

// The same moment for a person: 2026-12-15 16:30:05.
std::string readableTime(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  // The length from strftime bounds the string, so a text that did not fit gives an empty string
  // rather than whatever the array holds.
  return {text, std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local)};
}

std::vector<std::string> certNames(const certs::CertificateInfo& info) {
  std::vector<std::string> names = info.dnsNames;
  names.insert(names.end(), info.ipAddresses.begin(), info.ipAddresses.end());
  return names;
}

// Returns an object on both paths, which reportJSON relies on when it adds the trust list to the
// CA's value. An unreadable certificate has just the error key.
json::value certJSON(const CertSection& section) {
  if (!section.info) {
    return json::object{{"error", section.error}};
  }
  const certs::CertificateInfo& info = *section.info;
  json::array names;
  for (const std::string& name : certNames(info)) {
    names.emplace_back(name);
  }
  return json::object{{"name", info.commonName},
                      {"names", std::move(names)},
                      {"expires", rfc3339(info.notAfter)},
                      {"sha256", info.sha256}};
}

// In plain HTTP the certificate and ca keys are left out rather than set to null, so a client has
// to test for them or look at tls first.
json::value reportJSON(const StatusReport& report) {
  json::object data{{"version", report.version},
                    {"platform", report.platform},
                    {"uptime_seconds", report.uptime.count()},
                    {"tls", report.tls}};
  json::array lan;
  for (const std::string& url : report.urls.lan) {
    lan.emplace_back(url);
  }
  // The lan list goes out as it came, even where it repeats the primary address; reportHTML drops
  // such a repeat.
  data["urls"] = json::object{{"primary", report.urls.primary}, {"lan", std::move(lan)}};
  if (report.tls) {
    data["certificate"] = certJSON(report.server);
    json::value ca = certJSON(report.ca);
    json::array trust;
    for (const certinstall::StoreTrust& store : report.trust) {
      trust.push_back(json::object{{"store", store.store}, {"trusted", store.trusted}, {"detail", store.detail}});
    }
    // as_object() throws on any other kind of value, so certJSON must keep returning an object.
    // For an unreadable CA this puts an empty list next to the error.
    ca.as_object()["trust"] = std::move(trust);
    data["ca"] = std::move(ca);
  }
  json::object cups;
  // A computer without queues gives an empty printers array, so that "none" and "could not ask"
  // stay distinct for the client.
  if (report.printersError.empty()) {
    json::array printers;
    for (const std::string& name : report.printers) {
      printers.emplace_back(name);
    }
    cups["printers"] = std::move(printers);
  } else {
    cups["error"] = report.printersError;
  }
  data["cups"] = std::move(cups);
  json::array jobs;
  for (const JobRecord& job : report.jobs) {
    jobs.push_back(json::object{{"time", rfc3339(std::chrono::system_clock::to_time_t(job.started))},
                                {"target", job.target},
                                {"bytes", job.bytes},
                                {"printed", job.printed},
                                {"outcome", job.outcome},
                                {"duration_ms", job.duration.count()}});
  }
  data["jobs"] = std::move(jobs);
  json::array log;
  for (const std::string& line : report.log) {
    log.emplace_back(line);
  }
  data["log"] = std::move(log);
  return data;
}

// The parts of a list separated by the delimiter, empty ones included.
std::vector<std::string_view> splitOn(std::string_view text, char delimiter) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(delimiter, start);
    // On the last part end is npos, and npos - start is at least what is left, so substr stops at
    // the end of the text. "a,,b" gives a, an empty part and b; an empty text gives one empty
    // part. The parts are views, so the text must outlive them.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) {
      return parts;
    }
    // After a trailing delimiter this equals text.size(), which find and substr still take: the
    // last part is then empty.
    start = end + 1;
  }
}

// One row of a two-column table; the value is HTML already.
void row(std::string& out, std::string_view label, std::string_view valueHTML) {
  // Neither argument is escaped here, so callers escape whatever is not a literal. That includes
  // the label: the trust table passes a store's name there.
  fmt::format_to(std::back_inserter(out), "<tr><th>{}</th><td>{}</td></tr>\n", label, valueHTML);
}

std::string expiryHTML(std::time_t notAfter, std::time_t now) {
  // Whole days, rounded down: 129600 seconds left give 1 day, and 3600 seconds give 0 days.
  const long long days = (static_cast<long long>(notAfter) - now) / 86400;
  std::string text = htmlEscape(readableTime(notAfter));
  // A certificate whose end is this very second already counts as expired.
  if (notAfter <= now) {
    return text + " <b class=\"bad\">(expired · 已过期)</b>";
  }
  return fmt::format("{} ({} days · 天)", text, days);
}

// The title is written unescaped, so callers pass literals; the texts read from the certificate,
// and the error, are escaped.
void certHTML(std::string& out, std::string_view title, const CertSection& section, std::time_t now) {
  fmt::format_to(std::back_inserter(out), "<h3>{}</h3>\n<table>\n", title);
  if (!section.info) {
    row(out, "Error · 错误", "<span class=\"bad\">" + htmlEscape(section.error) + "</span>");
  } else {
    const certs::CertificateInfo& info = *section.info;
    row(out, "Name · 名称", htmlEscape(info.commonName));
    const std::vector<std::string> names = certNames(info);
    if (!names.empty()) {
      row(out, "Addresses · 地址", htmlEscape(fmt::format("{}", fmt::join(names, ", "))));
    }
    row(out, "Valid until · 有效期至", expiryHTML(info.notAfter, now));
    row(out, "SHA-256", "<code>" + htmlEscape(info.sha256) + "</code>");
  }
  out += "</table>\n";
}

// Appends section by section to one string, passing the report's texts through htmlEscape. The
// style is inline because the policy set in serveStatus permits that and nothing else: a script,
// image or linked stylesheet added here would be blocked by the browser.
std::string reportHTML(const StatusReport& report) {
  std::string out = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1">
<title>Brelin Print Agent Status</title>
<style>
body{max-width:980px;margin:0 auto;padding:16px 20px 48px;font-family:system-ui,-apple-system,"Segoe UI",Roboto,"PingFang SC","Microsoft YaHei",sans-serif;line-height:1.5;color:#1f2937}
h1,h2,h3{color:#7c3aed;line-height:1.3}
section{border-top:1px solid #e5e7eb;padding-top:12px;margin-top:20px}
table{border-collapse:collapse;width:100%}
th,td{text-align:left;vertical-align:top;padding:4px 8px;border-bottom:1px solid #f3f4f6}
th{white-space:nowrap;color:#4b5563;font-weight:600}
code{background:#f3f4f6;border-radius:4px;padding:0 4px;word-break:break-all}
pre{background:#111827;color:#e5e7eb;padding:12px;border-radius:8px;overflow-x:auto;font-size:.85em}
.ok{color:#047857}
.bad{color:#b91c1c}
</style>
</head>
<body>
<h1>Brelin Print Agent Status · 状态</h1>
)";
  out += "<section>\n<h2>Agent · 代理</h2>\n<table>\n";
  row(out, "Version · 版本", htmlEscape(report.version));
  row(out, "Platform · 平台", htmlEscape(report.platform));
  row(out, "Running for · 已运行", htmlEscape(humanDuration(report.uptime)));
  row(out, "Time · 时间", htmlEscape(readableTime(report.now)));
  std::string urls = "<code>" + htmlEscape(report.urls.primary) + "</code>";
  for (const std::string& url : report.urls.lan) {
    if (url != report.urls.primary) {
      urls += "<br><code>" + htmlEscape(url) + "</code>";
    }
  }
  row(out, "Listening on · 监听地址", urls);
  out += "</table>\n</section>\n";

  out += "<section>\n<h2>HTTPS · 证书</h2>\n";
  if (!report.tls) {
    out += "<p>The agent serves plain HTTP (no certificate). · Agent 使用 HTTP（没有证书）。</p>\n";
  } else {
    certHTML(out, "Server certificate · 服务器证书", report.server, report.now);
    certHTML(out, "Local CA · 本地 CA", report.ca, report.now);
    out += "<h3>Trusted by this computer · 本机是否信任</h3>\n<table>\n";
    for (const certinstall::StoreTrust& store : report.trust) {
      // The detail appears just for stores that do not trust the CA; the JSON form carries it for
      // both cases.
      row(out, htmlEscape(store.store),
          store.trusted ? std::string("<span class=\"ok\">trusted · 已信任</span>")
                        : "<span class=\"bad\">not trusted · 未信任</span> " + htmlEscape(store.detail));
    }
    out += "</table>\n";
  }
  out += "</section>\n";

  out += "<section>\n<h2>Printers (CUPS) · 打印机</h2>\n";
  // The error is tested first, because the list is empty after a failed query too and would read
  // as "No printer queues".
  if (!report.printersError.empty()) {
    out += "<p class=\"bad\">" + htmlEscape(report.printersError) + "</p>\n";
  } else if (report.printers.empty()) {
    out += "<p>No printer queues. · 没有打印队列。</p>\n";
  } else {
    out += "<ul>\n";
    for (const std::string& name : report.printers) {
      out += "<li><code>" + htmlEscape(name) + "</code></li>\n";
    }
    out += "</ul>\n";
  }
  out += "</section>\n";

  out += "<section>\n<h2>Latest print jobs · 最近的打印任务</h2>\n";
  if (report.jobs.empty()) {
    out += "<p>No print jobs since the agent started. · 启动以来没有打印任务。</p>\n";
  } else {
    out += "<table>\n<tr><th>Time · 时间</th><th>Printer · 打印机</th><th>Bytes · 字节</th>"
           "<th>Outcome · 结果</th><th>Took · 耗时</th></tr>\n";
    for (const JobRecord& job : report.jobs) {
      // printed picks the colour and outcome gives the wording. The numbers need no escaping,
      // while target and outcome may hold any characters.
      fmt::format_to(std::back_inserter(out),
                     "<tr><td>{}</td><td><code>{}</code></td><td>{}</td><td class=\"{}\">{}</td><td>{} ms</td></tr>\n",
                     htmlEscape(readableTime(std::chrono::system_clock::to_time_t(job.started))),
                     htmlEscape(job.target), job.bytes, job.printed ? "ok" : "bad", htmlEscape(job.outcome),
                     job.duration.count());
    }
    out += "</table>\n";
  }
  out += "</section>\n";

  // The heading gives the constant and not the size of the list, so a short log shows fewer lines
  // than it says.
  fmt::format_to(std::back_inserter(out), "<section>\n<h2>Log (last {} lines) · 日志</h2>\n<pre>", base::kRecentLogLines);
  for (const std::string& line : report.log) {
    out += htmlEscape(line);
    out += '\n';
  }
  out += "</pre>\n</section>\n</body>\n</html>\n";
  return out;
}

}  // namespace

bool acceptsHTML(std::string_view accept) {
  for (const std::string_view item : splitOn(accept, ',')) {
    const std::size_t semicolon = item.find(';');
    // Without a semicolon the position is npos and substr takes the whole item. " TEXT/HTML
    // ;q=0.5" becomes "text/html".
    const std::string type = base::ToLower(base::TrimSpace(item.substr(0, semicolon)));
    if (type != "text/html" && type != "text/*") {
      continue;
    }
    bool refused = false;
    if (semicolon != std::string_view::npos) {
      for (const std::string_view param : splitOn(item.substr(semicolon + 1), ';')) {
        // The search starts behind "q=": in q=0.5 it finds the 5 and the type stays acceptable, in
        // q=0.000 it finds nothing. Other parameters, such as level=1, do not start with q=0 and
        // change nothing.
        const std::string p = base::ToLower(base::TrimSpace(param));
        // q=0, q=0.0, q=0.000: not acceptable.
        refused = refused || (p.starts_with("q=0") && p.find_first_not_of("0.", 2) == std::string::npos);
      }
    }
    if (!refused) {
      return true;
    }
  }
  return false;
}

// Each limit belongs to the larger unit, so 60 gives "1 min 0 s". Smaller units are cut off, not
// rounded: 11045 seconds are 3 hours with 245 left, which make 4 minutes, and the last 5 seconds
// are dropped.
std::string humanDuration(std::chrono::seconds duration) {
  const long long s = duration.count();
  if (s < 60) {
    return fmt::format("{} s", s);
  }
  if (s < 3600) {
    return fmt::format("{} min {} s", s / 60, s % 60);
  }
  if (s < 86400) {
    return fmt::format("{} h {} min", s / 3600, s % 3600 / 60);
  }
  return fmt::format("{} d {} h", s / 86400, s % 86400 / 3600);
}

// Method first, then host, then the gathering, so a refused request costs little. The parameters
// are references held across the waits below: the caller must keep all three alive until the
// coroutine has finished.
asio::awaitable<void> serveStatus(const StatusSources& sources, Response& w, const Request& r) {
  if (!allowMethod(w, r, "GET")) {
    co_return;
  }
  const Config& cfg = sources.cfg;
  StatusReport report;
  report.tls = cfg.TLS;
  const std::string dir = certDirOf(cfg);
  if (report.tls) {
    // Read ahead of the rest because the host check needs the certificate's DNS names; the section
    // is kept for the report.
    report.server = readSection((std::filesystem::path(dir) / "cert.pem").string());
  }
  // A page elsewhere that rebinds its own DNS name to this computer sends that name: refused
  // before anything is gathered.
  const auto host = r.find(http::field::host);
  const std::string_view hostHeader = host == r.end() ? std::string_view() : std::string_view(host->value());
  // In plain HTTP, or with an unreadable certificate, the list is empty and the certificate's
  // names are not accepted.
  if (!hostNamesAgent(hostHeader, report.server.info ? report.server.info->dnsNames : std::vector<std::string>{})) {
    w.set(http::field::cache_control, "no-store");
    writeErr(w, 421, fmt::format("host {} is not a name of this agent", base::Quote(hostHeader)));
    co_return;
  }

  report.version = cfg.Version;
  report.platform = cfg.Platform;
  report.now = std::time(nullptr);
  // The steady clock does not follow changes to the system time, so setting the computer's clock
  // leaves the uptime right.
  report.uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - sources.started);
  report.urls = BridgeListenURLs(report.tls, cfg.BindHost, cfg.Port);
  if (report.tls) {
    const std::string caPath = (std::filesystem::path(dir) / "ca.pem").string();
    report.ca = readSection(caPath);
    if (report.ca.info) {
      report.trust = co_await certinstall::caTrust(caPath);
    }
  }
  // A failed query is kept as text and the answer goes on, so the view still helps where the print
  // system does not respond.
  auto printers = co_await printer::ListSystemPrinters();
  if (printers) {
    report.printers = std::move(*printers);
  } else {
    report.printersError = printers.error().message();
  }
  // Jobs and log are fetched after the waits above, so they include what happened meanwhile.
  report.jobs = sources.jobs.newestFirst();
  report.log = base::recentLogLines();

  // Set before the two forms part, so both carry these headers. The view is true for one moment,
  // and no-store keeps a browser or proxy from storing it.
  w.set(http::field::cache_control, "no-store");
  w.set("X-Content-Type-Options", "nosniff");
  const auto accept = r.find(http::field::accept);
  // A request without an Accept header gets the JSON envelope.
  if (accept != r.end() && acceptsHTML(accept->value())) {
    w.set(http::field::content_type, "text/html; charset=utf-8");
    // Nothing runs on the page and nothing may frame it.
    w.set("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
    w.set("Referrer-Policy", "no-referrer");
    w.body() = reportHTML(report);
    co_return;
  }
  writeOK(w, reportJSON(report));
}

}  // namespace printagent
