// The real agent and a real CUPS scheduler: USB prints answered with CUPS's verdict and request
// id, the job and queue states that follow, and the listing of a CUPS without queues or without
// a running scheduler. Raw queues deliver to loopback printers; skipped without root.

#include "agent_process.hpp"
#include "cups_fixture.hpp"
#include "print_job.hpp"
#include "printer_sink.hpp"

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <thread>

namespace agenttest {
namespace {
namespace json = boost::json;
using namespace std::chrono_literals;
using cupstest::Cups;
using cupstest::RawQueue;
using cupstest::runShell;

std::string text(const json::value& value) { return json::value_to<std::string>(value); }

// An answer of the agent as curl received it, with its JSON body parsed.
struct Answer {
  int status = 0;
  std::string body;
  json::value value;

  [[nodiscard]] const json::value& data() const { return value.at("data"); }
  [[nodiscard]] std::string message() const { return text(value.at("message")); }
};

// An agent over plain HTTP on a free port, with the environment given.
class Agent {
 public:
  explicit Agent(std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", home_.path());
    process_ = std::make_unique<AgentProcess>(
        std::vector<std::string>{"-no-tls", "-port", std::to_string(port_), "-tls-dir", home_.path() + "/certs"}, env);
    EXPECT_TRUE(process_->waitListening(port_)) << process_->stderrText();
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = {}) const {
    std::vector<std::string> argv{"curl", "-sS", "-X", method, "-w", "\n%{http_code}"};
    if (!body.empty()) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    const CommandOutput out = runCommand(argv);
    Answer answer;
    const std::size_t last = out.out.rfind('\n');
    if (out.status != 0 || last == std::string::npos) {
      ADD_FAILURE() << "curl " << path << " failed: " << out.out;
      return answer;
    }
    answer.status = std::stoi(out.out.substr(last + 1));
    answer.body = out.out.substr(0, last);
    boost::system::error_code ec;
    answer.value = json::parse(answer.body, ec);
    EXPECT_FALSE(ec) << answer.body;
    return answer;
  }

  Answer printUSB(const std::string& queue, const std::string& bytes) const {
    return call("POST", "/print",
                R"({"conn_type":"usb","printer_name":")" + queue + R"(","data_base64":")" + base64(bytes) + "\"}");
  }

  Answer status(const std::string& queue) const {
    return call("POST", "/printer/status", R"({"conn_type":"usb","printer_name":")" + queue + "\"}");
  }

  // The job's answer once its state is one of those wanted, or the last one after a minute.
  Answer jobUntil(const std::string& id, const std::set<std::string>& wanted) const {
    Answer answer;
    for (int i = 0; i < 600; ++i) {
      answer = call("GET", "/print/job?id=" + id);
      if (answer.status != 200 || wanted.contains(text(answer.data().at("state")))) {
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    return answer;
  }

  [[nodiscard]] std::string log() const { return process_->stderrText(); }

 private:
  TempDir home_;
  int port_ = freePort();
  std::unique_ptr<AgentProcess> process_;
};

std::string jobOf(const Answer& printed) {
  const json::value* job = printed.value.is_object() ? printed.data().as_object().if_contains("job") : nullptr;
  return job != nullptr && job->is_string() ? std::string(job->as_string()) : std::string();
}

std::vector<std::string> strings(const json::value& list) { return json::value_to<std::vector<std::string>>(list); }

void lpadmin(const std::string& arguments) {
  const cupstest::ShellResult done = runShell("lpadmin " + arguments);
  EXPECT_EQ(done.status, 0) << "lpadmin " << arguments << ": " << done.output;
}

TEST_F(Cups, AGoodQueueAnswersTheJobIdAndTheJobIsFollowedToCompleted) {
  PrinterSink printer;
  RawQueue queue("good", "socket://127.0.0.1:" + std::to_string(printer.port()));
  const Agent agent;

  const Answer printed = agent.printUSB(queue.name(), "receipt\x1b@");
  ASSERT_EQ(printed.status, 200) << printed.body;
  const std::string job = jobOf(printed);
  EXPECT_THAT(job, ::testing::MatchesRegex(queue.name() + "-[0-9]+")) << printed.body;
  EXPECT_EQ(printed.body, R"({"code":1,"data":{"job":")" + job + R"(","printed":true},"message":"OK"})" "\n");

  const Answer followed = agent.jobUntil(job, {"completed"});
  ASSERT_EQ(followed.status, 200) << followed.body;
  const json::value& data = followed.data();
  EXPECT_EQ(text(data.at("job")), job);
  EXPECT_EQ(text(data.at("state")), "completed") << followed.body;
  EXPECT_EQ(text(data.at("printer")), queue.name());
  EXPECT_TRUE(data.at("reasons").is_array());
  EXPECT_TRUE(text(data.at("printer_state")) == "idle" || text(data.at("printer_state")) == "processing") << followed.body;
  EXPECT_TRUE(data.at("printer_reasons").is_array());
  EXPECT_EQ(printer.waitJobs(1), std::vector<std::string>{"receipt\x1b@"});

  // Another queue's name in front of the number names no job of that queue.
  EXPECT_EQ(agent.call("GET", "/print/job?id=agent_test_elsewhere-" + job.substr(job.rfind('-') + 1)).status, 404);
}

TEST_F(Cups, AnUnknownQueueOrJobIsRefusedInCupssOwnWords) {
  const Agent agent;
  const std::string name = "agent_test_" + std::to_string(::getpid()) + "_missing";
  const std::string complaint(runShell("echo x | lp -d " + name).output);
  ASSERT_THAT(complaint, ::testing::StartsWith("lp: "));

  const Answer printed = agent.printUSB(name, "receipt");
  EXPECT_EQ(printed.status, 400);
  EXPECT_EQ(printed.message(), complaint.substr(0, complaint.find_last_not_of('\n') + 1));
  EXPECT_NE(agent.log().find("[print] usb cups failed -> " + name + ": exit status 1 (lp: "), std::string::npos)
      << agent.log();

  const Answer job = agent.call("GET", "/print/job?id=" + name + "-1");
  EXPECT_EQ(job.status, 404) << job.body;
  EXPECT_EQ(json::value_to<int>(job.value.at("code")), 0);
  const Answer status = agent.status(name);
  EXPECT_EQ(status.status, 404) << status.body;
  EXPECT_EQ(status.message(), "printer " + name + " not found");
}

TEST_F(Cups, ADisabledQueueTakesTheJobAndHoldsItPending) {
  PrinterSink printer;
  RawQueue queue("disabled", "socket://127.0.0.1:" + std::to_string(printer.port()));
  ASSERT_EQ(runShell("cupsdisable " + queue.name()).status, 0);
  const Agent agent;

  const Answer printed = agent.printUSB(queue.name(), "held back");
  ASSERT_EQ(printed.status, 200) << printed.body;
  const Answer job = agent.call("GET", "/print/job?id=" + jobOf(printed));
  ASSERT_EQ(job.status, 200) << job.body;
  EXPECT_EQ(text(job.data().at("state")), "pending") << job.body;
  EXPECT_EQ(text(job.data().at("printer_state")), "stopped") << job.body;
  EXPECT_THAT(strings(job.data().at("printer_reasons")), ::testing::Contains("paused")) << job.body;
  EXPECT_EQ(printer.accepted(), 0u);
}

TEST_F(Cups, AJobWhoseDeviceRefusesConnectionsEndsWithItsReasons) {
  // Nothing listens on the port: the socket backend gives up after a second, and the queue's
  // policy ends the job rather than stopping the queue.
  const int closed = freePort();
  RawQueue queue("refused", "socket://127.0.0.1:" + std::to_string(closed) + "/?contimeout=1");
  lpadmin("-p " + queue.name() + " -o printer-error-policy=abort-job");
  const Agent agent;

  const Answer printed = agent.printUSB(queue.name(), "never delivered");
  ASSERT_EQ(printed.status, 200) << printed.body;
  const Answer job = agent.jobUntil(jobOf(printed), {"stopped", "aborted"});
  ASSERT_EQ(job.status, 200) << job.body;
  const std::string state = text(job.data().at("state"));
  EXPECT_TRUE(state == "stopped" || state == "aborted") << job.body;
  EXPECT_THAT(strings(job.data().at("reasons")), ::testing::Not(::testing::IsEmpty())) << job.body;
}

TEST_F(Cups, PrinterStatusReadsTheQueueStateAndReasons) {
  PrinterSink printer;
  const std::string device = "socket://127.0.0.1:" + std::to_string(printer.port());
  RawQueue good("status_good", device);
  RawQueue disabled("status_disabled", device);
  RawQueue empty("status_empty", device);
  ASSERT_EQ(runShell("cupsdisable " + disabled.name()).status, 0);
  lpadmin("-p " + empty.name() + " -o printer-state-reasons=media-empty-error");
  const Agent agent;

  struct Case {
    std::string queue;
    std::string data;
  };
  const Case cases[] = {
      {good.name(),
       R"({"cover_open":false,"error":false,"online":true,"paper":"ok","printer_reasons":["none"],"printer_state":"idle"})"},
      {disabled.name(),
       R"({"cover_open":false,"error":false,"online":false,"paper":"ok","printer_reasons":["paused"],"printer_state":"stopped"})"},
      {empty.name(),
       R"({"cover_open":false,"error":true,"online":true,"paper":"out","printer_reasons":["media-empty-error"],"printer_state":"idle"})"},
  };
  for (const Case& c : cases) {
    const Answer status = agent.status(c.queue);
    EXPECT_EQ(status.status, 200) << c.queue;
    EXPECT_EQ(status.body, R"({"code":1,"data":)" + c.data + R"(,"message":"OK"})" "\n") << c.queue;
  }
}

// What lpstat -p itself says to a scheduler, on one line.
std::string lpstatSays(const std::string& server, const std::string& locale) {
  std::string said = runShell("CUPS_SERVER='" + server + "' LANG=" + locale + " LC_ALL=" + locale + " lpstat -p").output;
  while (!said.empty() && said.back() == '\n') {
    said.pop_back();
  }
  return said;
}

TEST_F(Cups, ListingACupsWithoutQueuesOrWithoutASchedulerInEachLanguage) {
  const cupstest::PrivateScheduler scheduler;
  TempDir nothing;
  const std::string stopped = nothing.path() + "/cups.sock";
  for (const std::string locale : {"C", "zh_CN.UTF-8"}) {
    ASSERT_NE(lpstatSays(scheduler.socket(), locale), "") << "lpstat says nothing of an empty CUPS";
    const Agent empty({{"CUPS_SERVER", scheduler.socket()}, {"LANG", locale}, {"LC_ALL", locale}});
    const Answer listed = empty.call("GET", "/printers");
    EXPECT_EQ(listed.status, 200) << locale;
    EXPECT_EQ(listed.body, R"({"code":1,"data":{"printers":[]},"message":"OK"})" "\n") << locale;

    const Agent unreachable({{"CUPS_SERVER", stopped}, {"LANG", locale}, {"LC_ALL", locale}});
    const Answer failed = unreachable.call("GET", "/printers");
    EXPECT_EQ(failed.status, 500) << locale;
    EXPECT_EQ(failed.message(), lpstatSays(stopped, locale)) << locale;
    EXPECT_NE(unreachable.log().find("[printers] error: " + lpstatSays(stopped, locale)), std::string::npos)
        << unreachable.log();
  }
}

}  // namespace
}  // namespace agenttest
