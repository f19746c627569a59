// USB printing and the printer listing against a real CUPS scheduler. The queues are raw, and
// their device is a socket on 127.0.0.1 that this test listens on: CUPS delivers a raw job to a
// file: device only through a filter, and a raw queue runs none, so a file would stay empty.
#include "base/strings.hpp"
#include "cups_fixture.hpp"
#include "printagent/printer/list_unix.hpp"
#include "printagent/printer/printer.hpp"
#include "printagent/printer/test_support.hpp"
#include "support/loopback_printer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace printer {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using cupstest::Cups;
using cupstest::RawQueue;
using cupstest::runShell;

using ::testsupport::LoopbackPrinter;

// The socket:// device URI of a printer on 127.0.0.1, for a raw queue.
std::string deviceURI(const LoopbackPrinter& printer) { return "socket://127.0.0.1:" + std::to_string(printer.port()); }

// Where the real CUPS command lives, looked up before any stand-in goes on the path.
std::string realProgram(const std::string& name) {
  return std::string(base::TrimSpace(runShell("command -v " + name).output));
}

TEST_F(Cups, AUsbJobReachesTheQueueByteForByte) {
  LoopbackPrinter device;
  RawQueue queue("bytes", deviceURI(device));
  std::string job;
  for (int i = 0; i < 250; ++i) {
    job.push_back(static_cast<char>(i));  // zero bytes, ESC and GS included
  }

  const test::LoggedPrint printed = test::printLogged(Config{"usb", "", 0, "  " + queue.name() + " "}, job);
  ASSERT_TRUE(printed.status.has_value()) << printed.status.error().message();
  EXPECT_THAT(printed.status->job, ::testing::MatchesRegex(queue.name() + "-[0-9]+"));
  EXPECT_THAT(printed.logAtReturn, ElementsAre("[print] usb cups queued -> " + queue.name() + " (250 bytes)",
                                       "[print] usb cups done -> " + queue.name()));
  EXPECT_THAT(device.waitJobs(1, 60s), ElementsAre(job));
}

TEST_F(Cups, AnUnknownQueueFailsWithLpsOwnWords) {
  const std::string name = "agent_test_" + std::to_string(::getpid()) + "_missing";
  // lp's own complaint, as it words it in this environment.
  const std::string complaint(base::TrimSpace(runShell("echo x | lp -d " + name).output));
  ASSERT_THAT(complaint, ::testing::StartsWith("lp: "));

  const test::LoggedPrint printed = test::printLogged(Config{"usb", "", 0, name}, "receipt");
  ASSERT_FALSE(printed.status.has_value());
  EXPECT_EQ(printed.status.error().message(), complaint);
  EXPECT_THAT(printed.log, ElementsAre("[print] usb cups queued -> " + name + " (7 bytes)",
                                       "[print] usb cups failed -> " + name + ": exit status 1 (" + complaint + ")"));
}

TEST_F(Cups, TwoJobsAtOnceRunTwoLpProcesses) {
  LoopbackPrinter device;
  RawQueue queue("pair", deviceURI(device));
  // Each lp waits here until the other one has started too, then hands over to the real lp;
  // submissions made one after the other would never meet and would fail.
  test::TempDir dir;
  test::writeScript(dir.file("lp"), "touch '" + dir.file("started.") + "'$$\n"
                                    "n=0\n"
                                    "while [ \"$(ls '" + dir.path() + "' | grep -c '^started\\.')\" -lt 2 ]; do\n"
                                    "  n=$((n + 1))\n"
                                    "  if [ \"$n\" -gt 400 ]; then echo 'lp: alone' >&2; exit 1; fi\n"
                                    "  sleep 0.05\n"
                                    "done\n"
                                    "exec '" + realProgram("lp") + "' \"$@\"\n");
  test::ScopedEnv path("PATH", test::pathWithFirst(dir.path()));

  const std::string first("first\x1b@\0job", 11);
  const std::string second("second\x1d\x56\0job", 12);
  const Config cfg{"usb", "", 0, queue.name()};
  std::vector<std::string> jobs;
  auto print = [&](std::string_view data) -> asio::awaitable<void> {
    const base::Result<Delivery> printed = co_await test::dispatcher().print(cfg, data);
    EXPECT_TRUE(printed.has_value()) << printed.error().message();
    jobs.push_back(printed ? printed->job : std::string());
  };
  std::vector<std::string> log;
  {
    test::StderrCapture capture;
    asio::io_context io;
    asio::co_spawn(io, print(first), asio::detached);
    asio::co_spawn(io, print(second), asio::detached);
    io.run();
    log = capture.messages();
  }
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_NE(jobs[0], jobs[1]);
  const std::string& name = queue.name();
  EXPECT_THAT(log, UnorderedElementsAre("[print] usb cups queued -> " + name + " (11 bytes)",
                                        "[print] usb cups queued -> " + name + " (12 bytes)",
                                        "[print] usb cups done -> " + name, "[print] usb cups done -> " + name));
  EXPECT_THAT(device.waitJobs(2, 60s), UnorderedElementsAre(first, second));
}

// The names among those listed that belong to this test's queues, in the listed order.
std::vector<std::string> ours(const std::vector<std::string>& names, const std::string& prefix) {
  std::vector<std::string> kept;
  for (const std::string& name : names) {
    if (name.starts_with(prefix)) {
      kept.push_back(name);
    }
  }
  return kept;
}

TEST_F(Cups, ListsTheRealQueuesInEnglishAndChinese) {
  LoopbackPrinter idleDevice;
  LoopbackPrinter busyDevice(LoopbackPrinter::Mode::kNeverRead);
  RawQueue idle("list_a_idle", deviceURI(idleDevice));
  RawQueue busy("list_b_busy", deviceURI(busyDevice));
  const std::string prefix = "agent_test_" + std::to_string(::getpid()) + "_list_";

  // A job the device never takes keeps the second queue printing, which lpstat -p words
  // differently from an idle queue.
  ASSERT_EQ(runShell("echo held | lp -d " + busy.name()).status, 0);
  bool printing = false;
  for (int i = 0; i < 300 && !printing; ++i) {
    printing = runShell("LC_ALL=C lpstat -p " + busy.name()).output.find("now printing") != std::string::npos;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(printing) << runShell("LC_ALL=C lpstat -p " + busy.name()).output;

  const std::string chinese = "zh_CN.UTF-8";
  ASSERT_THAT(runShell("LANG=" + chinese + " LC_ALL=" + chinese + " lpstat -p " + busy.name()).output,
              ::testing::HasSubstr("打印机"))
      << "lpstat does not speak Chinese here";

  // lpstat, except that the flags named in FAIL_FLAGS fail.
  test::TempDir dir;
  test::writeScript(dir.file("lpstat"), "for flag in $FAIL_FLAGS; do [ \"$1\" = \"$flag\" ] && exit 1; done\n"
                                        "exec '" + realProgram("lpstat") + "' \"$@\"\n");
  test::ScopedEnv path("PATH", test::pathWithFirst(dir.path()));

  struct Case {
    std::string locale;
    std::string failFlags;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"C", "", {idle.name(), busy.name()}},
      {"C", "-e", {idle.name(), busy.name()}},
      {"C", "-e -a", {idle.name(), busy.name()}},
      {chinese, "", {idle.name(), busy.name()}},
      // Linux CUPS 2.4 words these lines "X 自从 ... 开始接受请求" (-a), "打印机 X 目前空闲。"
      // and "打印机 X 正在打印 ..." (-p).
      {chinese, "-e", {idle.name(), busy.name()}},
      {chinese, "-e -a", {idle.name(), busy.name()}},
  };
  for (const Case& c : cases) {
    test::ScopedEnv lang("LANG", c.locale);
    test::ScopedEnv all("LC_ALL", c.locale);
    test::ScopedEnv fail("FAIL_FLAGS", c.failFlags);
    const base::Result<std::vector<std::string>> names = test::runToEnd(ListSystemPrinters());
    ASSERT_TRUE(names.has_value()) << c.locale << " " << c.failFlags << ": " << names.error().message();
    EXPECT_THAT(ours(*names, prefix), ElementsAreArray(c.want)) << c.locale << ", failing: " << c.failFlags;
  }
}

}  // namespace
}  // namespace printer
