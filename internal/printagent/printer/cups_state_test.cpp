/*
 * Checks the id splitter and the queue summary with tables of cases, then the reader with a
 * scheduler address that cannot be reached. The tables call plain functions and need no CUPS. The
 * reader tests run a coroutine to its end and look at the error's cause and text, which separate
 * "could not ask" from "does not exist".
 */
#include "printagent/printer/cups_state.hpp"

#include "printagent/printer/test_support.hpp"

#include <gtest/gtest.h>

namespace printer {
namespace {

TEST(SplitJobId, TakesTheQueueBeforeTheLastDash) {
  struct Case {
    std::string id;
    bool ok;
    std::string queue;
    int number;
  };
  // The rejected rows each break a different rule: zero, no digits, no queue, no dash, trailing
  // text, a plus sign and a number beyond int.
  const Case cases[] = {
      {"Kitchen_USB-12", true, "Kitchen_USB", 12},
      {"Bar-Printer-3", true, "Bar-Printer", 3},
      {"Q-0", false, "", 0},
      {"Q-", false, "", 0},
      {"-4", false, "", 0},
      {"Kitchen", false, "", 0},
      {"Q-1x", false, "", 0},
      {"Q-+1", false, "", 0},
      {"Q-99999999999", false, "", 0},
  };
  for (const Case& c : cases) {
    // Fresh for each case: rejected rows expect "" and 0, which shows that a failed split writes
    // neither output.
    std::string queue;
    int number = 0;
    EXPECT_EQ(splitJobId(c.id, queue, number), c.ok) << c.id;
    EXPECT_EQ(queue, c.queue) << c.id;
    EXPECT_EQ(number, c.number) << c.id;
  }
}

TEST(SummarizeQueue, ReadsReadinessFromStateAndReasons) {
  struct Case {
    std::string state;
    std::vector<std::string> reasons;
    bool online;
    std::string paper;
    bool coverOpen;
    bool error;
  };
  // Pairs of rows separate meaning from severity: "media-empty" and "media-empty-error" both give
  // "out", but only the second sets error.
  const Case cases[] = {
      {"idle", {"none"}, true, "ok", false, false},
      {"processing", {"none"}, true, "ok", false, false},
      {"stopped", {"paused"}, false, "ok", false, false},
      {"idle", {"media-empty-error"}, true, "out", false, true},
      {"idle", {"media-empty"}, true, "out", false, false},
      {"stopped", {"media-needed-error", "paused"}, false, "out", false, true},
      {"idle", {"media-low-report"}, true, "near_end", false, false},
      {"idle", {"media-low-warning", "cover-open-error"}, true, "near_end", true, true},
      {"idle", {"door-open-warning"}, true, "ok", true, false},
      {"idle", {"offline-report"}, false, "ok", false, false},
      {"idle", {"shutdown"}, false, "ok", false, false},
      // Keywords that only begin like a known one are not taken for it.
      {"idle", {"media-empty-ish", "cover-opened"}, true, "ok", false, false},
      {"idle", {"other-error"}, true, "ok", false, true},
  };
  for (const Case& c : cases) {
    const PrinterStatus status = summarizeQueue(QueueState{c.state, c.reasons});
    const std::string label = c.state + " " + ::testing::PrintToString(c.reasons);
    EXPECT_EQ(status.online, c.online) << label;
    EXPECT_EQ(status.paper, c.paper) << label;
    EXPECT_EQ(status.coverOpen, c.coverOpen) << label;
    EXPECT_EQ(status.error, c.error) << label;
    // summarizeQueue moves the queue into its result, so this checks that state and reasons arrive
    // whole.
    EXPECT_EQ(status.queue.state, c.state) << label;
    EXPECT_EQ(status.queue.reasons, c.reasons) << label;
  }
}

// A reader whose scheduler address is a socket nobody listens on.
class CupsReader : public ::testing::Test {
 protected:
  // Must be declared before server_, whose initialiser asks it for the socket path.
  test::TempDir dir_;
  test::ScopedEnv server_{"CUPS_SERVER", dir_.file("no-scheduler.sock")};
  CupsState cups_;
};

TEST_F(CupsReader, AnUnreachableSchedulerIsAnErrorNotAnAbsence) {
  const base::Result<QueueState> queue = test::runToEnd(cups_.queue("Kitchen"));
  ASSERT_FALSE(queue.has_value());
  // A missing socket file can itself be reported as "no such file", the very cause that means an
  // unknown queue, so connectScheduler has to set a cause of its own.
  EXPECT_NE(queue.error().cause(), boost::system::errc::no_such_file_or_directory);
  EXPECT_TRUE(queue.error().message().starts_with("cannot reach the CUPS scheduler at " + dir_.file("no-scheduler.sock")))
      << queue.error().message();
  // This id is well formed, so it gets past splitJobId and fails at the same connection step with
  // the same text.
  const base::Result<JobState> job = test::runToEnd(cups_.job("Kitchen-1"));
  ASSERT_FALSE(job.has_value());
  EXPECT_EQ(job.error().message(), queue.error().message());
}

TEST_F(CupsReader, AMalformedJobIdIsUnknownWithoutAskingTheScheduler) {
  // Without a dash the id fails in splitJobId; had the reader gone on to connect, the message
  // would be the "cannot reach" one.
  const base::Result<JobState> job = test::runToEnd(cups_.job("Kitchen"));
  ASSERT_FALSE(job.has_value());
  EXPECT_EQ(job.error().message(), "job Kitchen not found");
  EXPECT_EQ(job.error().cause(), boost::system::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace printer
