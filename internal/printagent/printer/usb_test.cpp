#include "printagent/printer/usb.hpp"

#include "printagent/printer/printer.hpp"
#include "printagent/printer/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace printer {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A stand-in for lp that keeps its arguments and standard input in files beside it.
std::string recordingLp(const test::TempDir& dir, std::string_view then) {
  return "printf '%s\\n' \"$@\" > '" + dir.file("args") + "'\ncat > '" + dir.file("stdin") + "'\n" +
         std::string(then);
}

TEST(PrintUSB, SubmitsARawJobToLpAndAnswersWithItsOutcome) {
  std::string job;
  for (int i = 0; i < 250; ++i) {
    job.push_back(static_cast<char>(i));
  }
  struct Case {
    const char* name;
    const char* lpTail;  // what the stand-in does after recording
    std::string outcome;
    std::string answer;  // the request id, or the error's text
  };
  const Case cases[] = {
      {"lp succeeds", "echo 'request id is Counter_USB-7 (0 file(s))'\n", "[print] usb cups done -> Counter_USB",
       "Counter_USB-7"},
      {"lp succeeds without an id", "echo 'queued'\n", "[print] usb cups done -> Counter_USB", ""},
      {"lp refuses the queue", "echo 'lp: Error - The printer or class does not exist.' >&2\nexit 1\n",
       "[print] usb cups failed -> Counter_USB: exit status 1 (lp: Error - The printer or class does not exist.)",
       "lp: Error - The printer or class does not exist."},
      {"output of both streams, on one line", "echo\necho '  partial' \necho ' failure  ' >&2\nexit 3\n",
       "[print] usb cups failed -> Counter_USB: exit status 3 (partial\\n failure)", "partial failure"},
      {"no output", "exit 2\n", "[print] usb cups failed -> Counter_USB: exit status 2 ()", "lp: exit status 2"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    test::writeScript(dir.file("lp"), recordingLp(dir, c.lpTail));
    test::ScopedEnv path("PATH", test::pathWithFirst(dir.path()));
    const Config cfg{"usb", "", 0, " \tCounter_USB  "};
    const test::LoggedPrint printed = test::printLogged(cfg, job);
    EXPECT_EQ(printed.status ? printed.status->job : printed.status.error().message(), c.answer) << c.name;
    EXPECT_THAT(printed.logAtReturn, ElementsAre("[print] usb cups queued -> Counter_USB (250 bytes)", c.outcome))
        << c.name << ": Print answered before lp ended";
    EXPECT_EQ(test::readFile(dir.file("args")),
              "-d\nCounter_USB\n-H\nimmediate\n-o\nraw\n-o\ndocument-format=application/vnd.cups-raw\n-o\n"
              "job-sheets=none,none\n")
        << c.name;
    EXPECT_EQ(test::readFile(dir.file("stdin")), job) << c.name;
  }
}

TEST(PrintUSB, FailsWithAMissingLp) {
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.path());
  const test::LoggedPrint printed = test::printLogged(Config{"usb", "", 0, "Counter_USB"}, "x");
  ASSERT_FALSE(printed.status.has_value());
  EXPECT_EQ(printed.status.error().message(), R"(exec: "lp": executable file not found in $PATH)");
  EXPECT_THAT(printed.log, ElementsAre("[print] usb cups queued -> Counter_USB (1 bytes)",
                               R"([print] usb cups failed -> Counter_USB: exec: "lp": executable file not found in $PATH ())"));
}

TEST(PrintUSB, KillsAnLpThatOutlivesTheLimit) {
  test::TempDir dir;
  test::writeScript(dir.file("lp"), "cat >/dev/null\necho 'lp: waiting'\nsleep 60\n");
  test::ScopedEnv path("PATH", test::pathWithFirst(dir.path()));
  test::ScopedEnv limit("PRINT_AGENT_TEST_CUPS_LIMIT_MS", "300");
  const test::LoggedPrint printed = test::printLogged(Config{"usb", "", 0, "Counter_USB"}, "x");
  ASSERT_FALSE(printed.status.has_value());
  EXPECT_EQ(printed.status.error().message(), "lp killed after 300ms without finishing (lp: waiting)");
  EXPECT_THAT(printed.log,
              ElementsAre("[print] usb cups queued -> Counter_USB (1 bytes)",
                          "[print] usb cups failed -> Counter_USB: killed after 300ms without finishing (lp: waiting)"));
}

TEST(ParseRequestId, ReadsTheIdLpPrinted) {
  EXPECT_EQ(parseRequestId("request id is Kitchen_USB-12 (1 file(s))\n"), "Kitchen_USB-12");
  EXPECT_EQ(parseRequestId("request id is Bar-Printer-3 (0 file(s))"), "Bar-Printer-3");
  EXPECT_EQ(parseRequestId("lp: warning\nrequest id is Q-1\n"), "Q-1");
  EXPECT_EQ(parseRequestId("queued\n"), "");
}

TEST(PrintUSB, RefusesABlankPrinterNameWithoutRunningAnything) {
  test::TempDir dir;
  test::writeScript(dir.file("lp"), recordingLp(dir, ""));
  test::ScopedEnv path("PATH", test::pathWithFirst(dir.path()));
  for (const char* name : {"", "   ", "\t\n\u00a0"}) {
    const test::LoggedPrint printed = test::printLogged(Config{"usb", "", 0, name}, "x");
    ASSERT_FALSE(printed.status.has_value());
    EXPECT_EQ(printed.status.error().message(), "printer_name required for USB printer");
    EXPECT_THAT(printed.log, IsEmpty());
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("args")));
}

TEST(PrintUSB, TheCallersBufferMayChangeOnceItReturns) {
  test::TempDir dir;
  test::writeScript(dir.file("lp"), recordingLp(dir, ""));
  test::ScopedEnv path("PATH", test::pathWithFirst(dir.path()));
  std::string buffer = "first job";
  const Config cfg{"usb", "", 0, "Counter_USB"};
  auto overwriteAfterPrint = [&]() -> asio::awaitable<base::Status> {
    base::Status status = co_await test::print(cfg, buffer);
    buffer.assign(buffer.size(), '#');
    co_return status;
  };
  test::StderrCapture capture;
  EXPECT_TRUE(test::runToEnd(overwriteAfterPrint()).has_value());
  EXPECT_EQ(test::readFile(dir.file("stdin")), "first job");
}

}  // namespace
}  // namespace printer
