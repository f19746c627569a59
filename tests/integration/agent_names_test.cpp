// Printer names through the real agent on a machine whose name service the test controls: the
// test process moves into a private mount namespace of its own and binds its own /etc/hosts and
// /etc/resolv.conf there, and the agent it starts inherits them: names of printers that answer
// slowly or not at all, and names of addresses where no printer may be. Needs root; skips
// without it.

#include "harness.hpp"
#include "print_job.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace agenttest {
namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPrinted = "{\"code\":1,\"data\":{\"printed\":true},\"message\":\"OK\"}\n";

// The test process in a mount namespace of its own, where files bound over /etc/hosts and
// /etc/resolv.conf are what the agent it starts reads. Must be made while the process has one
// thread only.
class PrivateNames {
 public:
  PrivateNames() = default;
  // Lifts the binds, so a later test of the same process may bind its own.
  ~PrivateNames() {
    for (const std::string& target : bound_) {
      ::umount2(target.c_str(), MNT_DETACH);
    }
  }
  PrivateNames(const PrivateNames&) = delete;
  PrivateNames& operator=(const PrivateNames&) = delete;

  // Why this machine cannot, or nothing.
  std::optional<std::string> enter(const std::string& hosts, const std::string& resolvConf) {
    if (::geteuid() != 0) {
      return "needs root";
    }
    if (::unshare(CLONE_NEWNS) != 0) {
      return std::string("unshare: ") + std::strerror(errno);
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("mount private: ") + std::strerror(errno);
    }
    for (const auto& [file, text] : {std::pair{"hosts", hosts}, std::pair{"resolv.conf", resolvConf}}) {
      const std::string path = dir_.path() + "/" + file;
      std::ofstream(path) << text;
      const std::string target = std::string("/etc/") + file;
      if (::mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return "bind " + target + ": " + std::strerror(errno);
      }
      bound_.push_back(target);
    }
    return std::nullopt;
  }

 private:
  TempDir dir_;
  std::vector<std::string> bound_;
};

// A listener that takes no connection: its backlog of 0 is filled by one, so the kernel drops
// the SYNs of every further attempt, like a host whose firewall drops them.
class DroppingListener {
 public:
  DroppingListener(int family, const std::string& address, int port) {
    listen_ = ::socket(family, SOCK_STREAM, 0);
    filler_ = ::socket(family, SOCK_STREAM, 0);
    const int on = 1;
    if (family == AF_INET6) {
      ::setsockopt(listen_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    }
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (family == AF_INET6) {
      auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
      addr->sin6_family = AF_INET6;
      addr->sin6_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET6, address.c_str(), &addr->sin6_addr);
      size = sizeof *addr;
    } else {
      auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
      addr->sin_family = AF_INET;
      addr->sin_port = htons(static_cast<std::uint16_t>(port));
      ::inet_pton(AF_INET, address.c_str(), &addr->sin_addr);
      size = sizeof *addr;
    }
    const auto* addr = reinterpret_cast<const sockaddr*>(&storage);
    ok_ = ::bind(listen_, addr, size) == 0 && ::listen(listen_, 0) == 0 && ::connect(filler_, addr, size) == 0;
  }
  ~DroppingListener() {
    ::close(filler_);
    ::close(listen_);
  }
  DroppingListener(const DroppingListener&) = delete;
  DroppingListener& operator=(const DroppingListener&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  int listen_ = -1;
  int filler_ = -1;
  bool ok_ = false;
};

// A name server that never answers: a UDP socket on port 53 of a loopback address that reads
// nothing. Glibc waits out its time-out on each query.
class SilentNameServer {
 public:
  explicit SilentNameServer(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    ok_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SilentNameServer() { ::close(fd_); }
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST(PrinterNames, ANameWhoseIPv6AddressDropsSynsConnectsOverIPv4InWellUnderASecond) {
  PrivateNames names;
  // The IPv6 address first, as a resolver sorting by RFC 6724 gives it.
  if (const auto why = names.enter("::1 printer.test\n127.0.0.1 printer.test\n", "nameserver 127.0.0.1\n")) {
    GTEST_SKIP() << *why;
  }
  EscPosPrinter printer;
  const DroppingListener ipv6(AF_INET6, "::1", printer.port());
  if (!ipv6.ok()) {
    GTEST_SKIP() << "no IPv6 loopback listener on port " << printer.port();
  }
  PlainHttpAgent served;
  const auto started = Clock::now();
  const HTTPResponse res = postJSON(served.port, "/print", printBody("printer.test", printer.port(), "receipt\n"));
  const auto took = Clock::now() - started;
  EXPECT_EQ(res.body, kPrinted) << served.agent->stderrText();
  EXPECT_EQ(printer.waitJobs(1), std::vector<std::string>{"receipt\n"});
  // One 250 ms stagger, not the 5 s connect limit.
  EXPECT_LT(took, 1s);
}

TEST(PrinterNames, AHungNameServerDelaysNoPrintToAnIPLiteral) {
  const std::string nameServer = "127.83.0." + std::to_string(1 + ::getpid() % 250);
  const SilentNameServer silent(nameServer);
  if (!silent.ok()) {
    GTEST_SKIP() << "cannot bind " << nameServer << ":53";
  }
  PrivateNames names;
  if (const auto why = names.enter("127.0.0.1 localhost\n",
                                   "nameserver " + nameServer + "\noptions timeout:30 attempts:2\n")) {
    GTEST_SKIP() << *why;
  }
  EscPosPrinter printer;
  PlainHttpAgent served;
  // More lookups that never return than the resolver has threads.
  std::vector<std::future<HTTPResponse>> hung;
  for (int i = 0; i < 8; ++i) {
    hung.push_back(std::async(std::launch::async, [&served, i] {
      return postJSON(served.port, "/print", printBody("printer" + std::to_string(i) + ".hung.test", 9100, "x"));
    }));
  }
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(served.agent->waitForLog("addr=printer" + std::to_string(i) + ".hung.test", 10s));
  }
  for (int i = 0; i < 7; ++i) {
    const auto started = Clock::now();
    const std::string job = "literal " + std::to_string(i) + "\n";
    EXPECT_EQ(postJSON(served.port, "/print", printBody(printer.port(), job)).body, kPrinted);
    EXPECT_LT(Clock::now() - started, 1s) << i;
  }
  EXPECT_EQ(printer.waitJobs(7).size(), 7U);
  // Each named job gives up at its own 5 s without waiting for its lookup.
  for (int i = 0; i < 8; ++i) {
    const HTTPResponse res = hung[i].get();
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"code":0,"message":"connect printer)" + std::to_string(i) +
                            R"(.hung.test:9100: Connection timed out"})" "\n");
  }
}

TEST(PrinterNames, ANameIsJudgedByTheAddressesOfItsOneLookupAndOnlyItsLocalOnesAreTried) {
  PrivateNames names;
  if (const auto why = names.enter("8.8.8.8 public.test\n"
                                   "0.0.0.0 zero.test\n"
                                   "0.0.0.0 mixed.test\n8.8.8.8 mixed.test\n127.0.0.2 mixed.test\n",
                                   "nameserver 127.0.0.1\n")) {
    GTEST_SKIP() << *why;
  }
  // Linux connects 0.0.0.0 to 127.0.0.1: this printer gets whatever goes there.
  EscPosPrinter printer;
  EscPosPrinter allowed({.address = "127.0.0.2", .port = printer.port()});
  PlainHttpAgent served;
  struct Case {
    const char* name;
    std::string answer;
  };
  const Case cases[] = {
      {"public.test", R"({"code":0,"message":"address public.test is 8.8.8.8, not on the local network; start the )"
                      R"(agent with -allow-net 8.8.8.8/32 to allow it"})" "\n"},
      {"zero.test", R"({"code":0,"message":"address zero.test is 0.0.0.0, the unspecified address; start the )"
                    R"(agent with -allow-net 0.0.0.0/32 to allow it"})" "\n"},
      {"mixed.test", kPrinted},
  };
  for (const Case& c : cases) {
    const HTTPResponse res = postJSON(served.port, "/print", printBody(c.name, printer.port(), c.name));
    EXPECT_EQ(res.status, c.answer == kPrinted ? 200 : 403) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name << "\n" << served.agent->stderrText();
  }
  EXPECT_EQ(allowed.waitJobs(1), std::vector<std::string>{"mixed.test"});
  EXPECT_EQ(allowed.accepted(), 1U);
  EXPECT_EQ(printer.accepted(), 0U);
}

}  // namespace
}  // namespace agenttest
