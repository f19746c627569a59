// The print agent process: command line, start-up order, the one Server served by the HTTP core.

#include "agent_version.hpp"
#include "base/log.hpp"
#include "base/memory.hpp"
#include "base/quote.hpp"
#include "base/strings.hpp"
#include "httpcore/serve.hpp"
#include "printagent/certinstall/certinstall.hpp"
#include "printagent/cert_keeper.hpp"
#include "printagent/certs/cert_dir.hpp"
#include "printagent/certs/cert_info.hpp"
#include "printagent/certs/lan_addresses.hpp"
#include "printagent/flags.hpp"
#include "printagent/printer/printer.hpp"
#include "printagent/server.hpp"
#include "printagent/service/service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* kVersion = AGENT_VERSION;

// Operating-system and processor names of the build target.
#if defined(__APPLE__)
constexpr const char* kOS = "darwin";
#elif defined(__linux__)
constexpr const char* kOS = "linux";
#else
constexpr const char* kOS = "unknown";
#endif
#if defined(__x86_64__) || defined(_M_X64)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "unknown";
#endif

constexpr std::int64_t kDefaultPort = 9110;

void writeStderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// What certificate preparation hands to the later steps.
struct Certificates {
  std::string dir;
  printagent::CertPaths paths;
  printagent::certs::ServerCert server;  // cert.pem and key.pem as checked, for the TLS context
};

// -tls-dir, else the user's default directory; when there is none the process ends.
std::string certDirectory(const printagent::Flags& flags) {
  std::string dir(base::TrimSpace(flags.tlsDir));
  if (dir.empty()) {
    auto defaultDir = printagent::DefaultCertDir();
    if (!defaultDir) {
      base::Fatal(defaultDir.error().message());
    }
    dir = std::move(*defaultDir);
  }
  return dir;
}

void logNotice(const std::string& message) { base::Logf("[brelin-print] {}", message); }

// What certificate preparation and the daily check work from.
printagent::CertSettings certSettings(const printagent::Flags& flags, std::string dir) {
  return printagent::CertSettings{
      .dir = std::move(dir), .bindHost = flags.bind, .extraSANs = flags.tlsSAN, .regen = flags.tlsRegen};
}

// Whether the certificate directory holds every file of the local CA and the server certificate.
bool certificatesInPlace(const std::string& dir) {
  std::error_code ec;
  return std::ranges::all_of(std::array{"ca.pem", "ca-key.pem", "cert.pem", "key.pem"}, [&](const char* name) {
    return std::filesystem::exists(std::filesystem::path(dir) / name, ec);
  });
}

// Runs on every start, also for plain HTTP: any failure ends the process.
Certificates prepareCertificates(const printagent::Flags& flags) {
  Certificates certs;
  certs.dir = certDirectory(flags);
  auto outcome = printagent::refreshCertificates(certSettings(flags, certs.dir), &logNotice);
  if (!outcome) {
    base::Fatal(outcome.error().message());
  }
  certs.paths = std::move(outcome->paths);
  certs.server = std::move(outcome->server);
  return certs;
}

// -uninstall-cert: before certificate preparation, so no certificate file is touched.
[[noreturn]] void uninstallCertMode() {
  const certinstall::UninstallResult result = certinstall::UninstallTrustedCert();
  for (const std::string& store : result.Stores) {
    base::Logf("[brelin-print] {}", store);
  }
  if (result.Err) {
    base::Fatal(fmt::format("[brelin-print] uninstall cert failed: {}", result.Err->message()));
  }
  base::Log("[brelin-print] the local CA is in none of these trust stores now");
  std::exit(0);
}

[[noreturn]] void installMode(bool tls, const std::string& caPath) {
  if (!tls) {
    base::Fatal("install-cert requires TLS enabled");
  }
  const certinstall::InstallResult result = certinstall::InstallTrustedCert(caPath);
  if (!result.Command.empty()) {
    base::Logf("[brelin-print] command: {}", result.Command);
  }
  if (result.Err) {
    base::Fatal(fmt::format("[brelin-print] install cert failed: {}", result.Err->message()));
  }
  base::Logf("[brelin-print] {}", result.Message);
  std::exit(0);
}

// -install-service and -uninstall-service. They need no certificates: the service prepares
// its own when it starts.
[[noreturn]] void serviceMode(const printagent::Flags& flags) {
  if (flags.installCert || flags.uninstallCert || (flags.installService && flags.uninstallService)) {
    base::Fatal("install-cert, uninstall-cert, install-service and uninstall-service run one at a time");
  }
  const std::string_view mode = flags.installService ? "install" : "uninstall";
  service::ServiceResult result;
  if (flags.installService) {
    // The service gets these settings with the certificate directory as an absolute path, so it
    // serves with the CA that -install-cert trusts when run from here.
    std::error_code ec;
    const std::filesystem::path certDir = std::filesystem::absolute(certDirectory(flags), ec);
    if (ec) {
      base::Fatal(fmt::format("{}: {}", certDirectory(flags), ec.message()));
    }
    printagent::Flags settings = flags;
    settings.installService = false;
    settings.tlsDir = certDir.lexically_normal().string();
    result = service::InstallService(printagent::FlagArgs(settings));
  } else {
    result = service::UninstallService();
  }
  for (const std::string& step : result.Steps) {
    base::Logf("[brelin-print] {}", step);
  }
  if (!result.Message.empty()) {
    base::Logf("[brelin-print] {}", result.Message);
  }
  if (result.Err) {
    base::Fatal(fmt::format("[brelin-print] {} service failed: {}", mode, result.Err->message()));
  }
  std::exit(0);
}

// A test-only knob: the whole number in the environment variable, else the value given.
std::size_t testCount(const char* name, std::size_t otherwise) {
  const char* knob = std::getenv(name);
  if (knob == nullptr) {
    return otherwise;
  }
  const std::string_view text(knob);
  std::size_t count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return otherwise;
  }
  return count;
}

// A test-only knob: the whole number of milliseconds in the environment variable, else the
// value given.
std::chrono::milliseconds testMilliseconds(const char* name, std::chrono::milliseconds otherwise) {
  return std::chrono::milliseconds(testCount(name, static_cast<std::size_t>(otherwise.count())));
}

// The limits of network printer jobs. PRINT_AGENT_TEST_QUEUE_WAIT_MS shortens the wait for a
// job's turn at a busy printer, for tests only.
printer::LanLimits lanLimits() {
  printer::LanLimits limits;
  limits.queueWait = testMilliseconds("PRINT_AGENT_TEST_QUEUE_WAIT_MS", limits.queueWait);
  return limits;
}

// Where network printer jobs may go: local addresses and printer ports, what -allow-net and
// -allow-port add (both checked when the flags were read), and never the agent's own port.
printer::Destinations printerDestinations(const printagent::Config& config) {
  const std::int64_t listening = config.Port > 0 ? config.Port : kDefaultPort;
  std::optional<std::uint16_t> ownPort;
  if (listening <= std::numeric_limits<std::uint16_t>::max()) {
    ownPort = static_cast<std::uint16_t>(listening);
  }
  auto destinations = printer::Destinations::parse(config.AllowNet, config.AllowPort, ownPort);
  if (!destinations) {
    base::Fatal(destinations.error().message());
  }
  return std::move(*destinations);
}

// What the HTTP core serves: the server's handler and policy, with the inbound time-outs, the log
// summary period, the stop grace period, the io threads and the memory budget set for tests by the
// PRINT_AGENT_TEST_* variables of the README.
httpcore::Service inboundService(const printagent::Server& server) {
  httpcore::Service service = server.service();
  httpcore::Policy& policy = service.policy;
  httpcore::Timeouts& timeouts = policy.timeouts;
  timeouts.handshake = testMilliseconds("PRINT_AGENT_TEST_HANDSHAKE_MS", timeouts.handshake);
  timeouts.header = testMilliseconds("PRINT_AGENT_TEST_HEADER_MS", timeouts.header);
  timeouts.bodyStall = testMilliseconds("PRINT_AGENT_TEST_BODY_STALL_MS", timeouts.bodyStall);
  timeouts.idle = testMilliseconds("PRINT_AGENT_TEST_IDLE_MS", timeouts.idle);
  timeouts.h2Idle = testMilliseconds("PRINT_AGENT_TEST_H2_IDLE_MS", timeouts.h2Idle);
  timeouts.writeStall = testMilliseconds("PRINT_AGENT_TEST_WRITE_STALL_MS", timeouts.writeStall);
  policy.logSummary = testMilliseconds("PRINT_AGENT_TEST_LOG_SUMMARY_MS", policy.logSummary);
  policy.stopGrace = testMilliseconds("PRINT_AGENT_TEST_STOP_GRACE_MS", policy.stopGrace);
  policy.ioThreads = testCount("PRINT_AGENT_TEST_IO_THREADS", policy.ioThreads);
  if (const std::size_t megabytes = testCount("PRINT_AGENT_TEST_MEMORY_BUDGET_MB", 0); megabytes > 0) {
    policy.budget = std::make_shared<httpcore::MemoryBudget>(std::uint64_t{megabytes} << 20);
  }
  return service;
}

// The end of serving: a stop signal ends the process with status 0, anything else is fatal.
[[noreturn]] void servingEnded(const base::Status& status) {
  if (!status) {
    base::Fatal(status.error().message());
  }
  base::Log("[brelin-print] stopped");
  // Tasks and threads still running (a job past the grace period, a libcups question) end with
  // the process, as they would on any other exit.
  std::_Exit(0);
}

}  // namespace

static int runAgent(int argc, char** argv) {
  // A peer that goes away mid-write must not end the agent.
  std::signal(SIGPIPE, SIG_IGN);

  const std::vector<std::string> args(argv, argv + argc);
  const printagent::ParseResult parsed = printagent::ParseFlags(args);
  switch (parsed.outcome) {
    case printagent::ParseOutcome::kHelp:
      writeStderr(parsed.message);
      return 0;
    case printagent::ParseOutcome::kError:
      writeStderr(parsed.message);
      return 2;
    case printagent::ParseOutcome::kOK:
      break;
  }
  const printagent::Flags& flags = parsed.flags;

  if (flags.version) {
    const std::string line = fmt::format("brelin-print {} ({}/{})", kVersion, kOS, kArch);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
    base::Logf("[brelin-print] {}", line);
    return 0;
  }

  base::Logf("[brelin-print] starting v{} args={}", kVersion, base::QuoteList(args));
  if (flags.installService || flags.uninstallService) {
    serviceMode(flags);
  }
  if (flags.uninstallCert) {
    if (flags.installCert) {
      base::Fatal("install-cert, uninstall-cert, install-service and uninstall-service run one at a time");
    }
    uninstallCertMode();
  }
  const bool tls = flags.tls && !flags.noTLS;

  // Certificate files that are missing (a first start) or asked for anew are made before the
  // port listens, so a listening agent always has them on disk. Files in place are checked (and
  // issued anew when they fail the checks) once it listens: the checks need the TLS library,
  // whose start-up would otherwise hold up listening on every start. A client that comes
  // meanwhile waits in the listen queue. A failure to listen is reported where serving starts,
  // after the certificates are ready, as it always was.
  std::optional<Certificates> made;
  if (flags.installCert || flags.tlsRegen || !certificatesInPlace(certDirectory(flags))) {
    made = prepareCertificates(flags);
  }
  std::optional<base::Result<httpcore::Listening>> listening;
  if (!flags.installCert) {
    listening = httpcore::listenOn(printagent::listenAddressFor(flags.bind, flags.port));
  }
  const Certificates certs = made ? std::move(*made) : prepareCertificates(flags);
  // Key generation and certificate work are done for this run: give their memory back, so an
  // idle agent stays small.
  base::ReleaseFreeMemory();
  if (flags.installCert) {
    installMode(tls, certs.paths.caPath);
  }

  const std::string platform = fmt::format("{}/{}", kOS, kArch);
  // With an origin allow-list, requests must name the agent in Host: localhost, an IP address
  // or a DNS name of the server certificate.
  std::vector<std::string> hostNames;
  if (tls) {
    std::vector<std::string> addresses;
    printagent::certs::subjectAltNames(certs.server.cert.get(), hostNames, addresses);
  }
  printagent::Config config{.Port = flags.port,
                            .BindHost = flags.bind,
                            .CertDir = certs.dir,
                            .Version = kVersion,
                            .Platform = platform,
                            .TLS = tls,
                            .AllowOrigin = flags.allowOrigin,
                            .AllowNet = flags.allowNet,
                            .AllowPort = flags.allowPort,
                            .HostNames = std::move(hostNames)};
  // The printers' shared state and the job history live as long as the process.
  printer::Dispatcher printers(lanLimits(), printerDestinations(config));
  printagent::JobHistory jobs;
  printagent::PrintSlots printing(testCount("PRINT_AGENT_TEST_MAX_JOBS", printagent::PrintSlots::kDefault));
  base::WorkerPool decoding(printagent::kDecodingThreads);
  const printagent::Server server = printagent::NewServer(
      std::move(config),
      printagent::Services{.printers = printers, .jobs = jobs, .printing = printing, .decoding = decoding});
  if (!base::TrimSpace(flags.allowOrigin).empty()) {
    base::Logf("[brelin-print] allowed origins: {}", flags.allowOrigin);
  }

  // From here on the server gives memory back once it has been quiet for a moment, so it
  // can keep what a busy stretch frees for the next request.
  const httpcore::Service inbound = inboundService(server);
  base::KeepFreedMemoryUntilReleased(httpcore::ioThreadCount(inbound.policy));

  const std::int64_t port = flags.port > 0 ? flags.port : kDefaultPort;
  const printagent::ListenURLs urls = printagent::BridgeListenURLs(tls, flags.bind, port);
  base::Logf("[brelin-print] v{} listening on {}", kVersion, urls.primary);
  for (const std::string& url : urls.lan) {
    base::Logf("[brelin-print] LAN bridge: {} (iPad/other devices must install CA from {}/ca.pem)", url, url);
  }

  if (tls) {
    base::Logf("[brelin-print] TLS server cert: {}", certs.paths.certPath);
    base::Logf("[brelin-print] TLS CA cert: {} (install this with -install-cert)", certs.paths.caPath);
    base::Logf("[brelin-print] setup guide: {}/setup", urls.primary);
    base::Logf("[brelin-print] install CA: `{} -install-cert` (or use the release install.sh / install.ps1)",
               args.empty() ? std::string() : args[0]);
    auto keeper = printagent::CertKeeper::load(certSettings(flags, certs.dir), certs.paths, certs.server);
    if (!keeper) {
      base::Fatal(keeper.error().message());
    }
    (*keeper)->startChecks(printagent::certCheckPeriod());
    if (!*listening) {
      servingEnded(base::Status(listening->error()));
    }
    servingEnded(httpcore::serveHTTPS(
        std::move(**listening), [&keeper = **keeper] { return keeper.current(); }, inbound));
  }

  base::Log("[brelin-print] warning: plain HTTP cannot be used from HTTPS POS pages (mixed content)");
  if (!*listening) {
    servingEnded(base::Status(listening->error()));
  }
  servingEnded(httpcore::serveHTTP(std::move(**listening), inbound));
}

int main(int argc, char** argv) {
  try {
    return runAgent(argc, argv);
  } catch (const std::exception& e) {
    // Nothing is expected to get this far; if it does, say what it was and end with status 1.
    std::fputs("[brelin-print] fatal: ", stderr);
    std::fputs(e.what(), stderr);
    std::fputs("\n", stderr);
  } catch (...) {
    std::fputs("[brelin-print] fatal: unknown exception\n", stderr);
  }
  return 1;
}
