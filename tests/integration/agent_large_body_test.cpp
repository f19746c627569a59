// Print bodies around the size past which the agent finishes reading them on a worker thread
// rather than on its io thread, and bodies that come in small pieces: the answers must not depend
// on where the work was done or on where the pieces end.

#include "harness.hpp"
#include "print_job.hpp"
#include "raw_client.hpp"


#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace agenttest {
namespace {

// The size past which the reading of a body is finished on a worker.
constexpr std::size_t kInlineDecodeLimit = 64 << 10;

class LargeBodyAgent : public AgentSuite<LargeBodyAgent> {
 public:
  static AgentStart agentStart() { return {.flags = {"-no-tls"}}; }

 protected:
  struct Answer {
    int status = 0;
    std::string body;
  };

  // POSTs the body with curl, as a page's fetch would send it.
  static Answer postWithCurl(const std::string& path, const std::string& body) {
    const TempDir dir;
    const std::string file = dir.file("body.json");
    writeFile(file, body);
    const CommandOutput out =
        runCommand({"curl", "-sS", "-w", "\n%{http_code}", "-H", "Content-Type: application/json", "--data-binary",
                    "@" + file, "http://127.0.0.1:" + std::to_string(port_) + path});
    const std::size_t split = out.out.rfind('\n');
    if (out.status != 0 || split == std::string::npos) {
      return {};
    }
    return {std::stoi(out.out.substr(split + 1)), out.out.substr(0, split)};
  }
};

std::string errorEnvelope(const std::string& message) { return R"({"code":0,"message":")" + message + "\"}\n"; }

// Base64 text of `length` characters (a multiple of four) and the bytes it stands for.
std::string base64Text(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i + 4 <= length; i += 4) {
    text += "QUJD";
  }
  return text;
}
std::string bytesOf(std::size_t length) {
  std::string bytes;
  for (std::size_t i = 0; i + 4 <= length; i += 4) {
    bytes += "ABC";
  }
  return bytes;
}

TEST_F(LargeBodyAgent, AnswersAreTheSameJustUnderAndJustOverTheWorkerSize) {
  LoopbackPrinter printer;
  const std::string target =
      R"({"conn_type":"lan","address":"127.0.0.1","port":)" + std::to_string(printer.port());
  struct Case {
    const char* name;
    // The body with `fill` bytes of data or padding.
    std::function<std::string(std::size_t fill)> body;
    int status;
    std::string answer;  // empty for a print that must reach the printer
  };
  const Case cases[] = {
      {"valid data", [&](std::size_t fill) { return target + R"(,"data_base64":")" + base64Text(fill) + R"("})"; },
       200, ""},
      {"data that is not base64",
       [&](std::size_t fill) { return target + R"(,"data_base64":")" + base64Text(fill - 4) + R"(QU!D"})"; }, 400,
       errorEnvelope("data_base64 required")},
      {"empty data",
       [&](std::size_t fill) { return target + R"(,"data_base64":"","pad":")" + std::string(fill, 'x') + R"("})"; },
       400, errorEnvelope("data_base64 required")},
      {"JSON cut short", [&](std::size_t fill) { return target + R"(,"data_base64":")" + base64Text(fill) + "\""; },
       400, errorEnvelope("invalid json")},
      {"a port of the wrong type",
       [&](std::size_t fill) {
         return R"({"conn_type":"lan","address":"127.0.0.1","port":"9100","data_base64":")" + base64Text(fill) +
                R"("})";
       },
       400, errorEnvelope("invalid json")},
      {"a control character in the printer name",
       [&](std::size_t fill) {
         return target + R"(,"printer_name":"Kitchen\u0007","data_base64":")" + base64Text(fill) + R"("})";
       },
       400, errorEnvelope("printer_name must not contain control characters")},
  };
  // Bodies just under the size (all on the io thread), just over it with data under it (parsed
  // on a worker, decoded inline) and with data over it too (both on a worker).
  const std::size_t sizes[] = {kInlineDecodeLimit - 64, kInlineDecodeLimit + 64, kInlineDecodeLimit + 256};
  std::size_t printed = 0;
  for (const Case& c : cases) {
    for (const std::size_t size : sizes) {
      // Every body grows by one byte with each byte of fill.
      const std::size_t fill = size - (c.body(8).size() - 8);
      const std::string body = c.body(fill);
      const Answer answer = postWithCurl("/print", body);
      const std::string where = std::string(c.name) + ", body of " + std::to_string(body.size()) + " bytes";
      EXPECT_EQ(answer.status, c.status) << where;
      if (c.answer.empty()) {
        EXPECT_EQ(answer.body, R"({"code":1,"data":{"printed":true},"message":"OK"})"
                               "\n")
            << where;
        const std::vector<std::string> jobs = printer.waitJobs(++printed);
        ASSERT_EQ(jobs.size(), printed) << where;
        EXPECT_EQ(jobs.back(), bytesOf(fill)) << where;
      } else {
        EXPECT_EQ(answer.body, c.answer) << where;
      }
    }
  }
  EXPECT_EQ(printer.accepted(), printed);
}

// The test print and the status route read their body the same way: a large body whose target
// holds a control character is refused alike, before any printer is asked.
TEST_F(LargeBodyAgent, OtherPrintingRoutesReadLargeBodiesAlike) {
  LoopbackPrinter printer;
  const std::string body = R"({"conn_type":"lan","address":"127.0.0.1\u009b","port":)" +
                           std::to_string(printer.port()) + R"(,"shop_name":")" +
                           std::string(kInlineDecodeLimit, 's') + R"("})";
  for (const char* path : {"/print/test", "/printer/status"}) {
    const Answer answer = postWithCurl(path, body);
    EXPECT_EQ(answer.status, 400) << path;
    EXPECT_EQ(answer.body, errorEnvelope("address must not contain control characters")) << path;
    EXPECT_EQ(postWithCurl(path, body.substr(0, body.size() - 1)).body, errorEnvelope("invalid json")) << path;
  }
  EXPECT_EQ(printer.accepted(), 0U);
}

// The agent reads a print body as it arrives: whichever byte a piece ends on (inside a key, an
// escape, a surrogate pair or a base64 quantum), announced or chunked, the print is the same.
TEST_F(LargeBodyAgent, ABodyArrivingInSmallPiecesPrintsWhatItSays) {
  LoopbackPrinter printer;
  const TrickyPrint print = trickyPrint(printer.port());
  std::size_t printed = 0;
  for (const bool chunked : {false, true}) {
    for (const std::size_t piece : {1, 2, 3, 5, 7}) {
      const std::string where = std::string(chunked ? "chunked" : "announced") + " in pieces of " + std::to_string(piece);
      RawClient client(port_);
      client.send("POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
                  (chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                           : "Content-Length: " + std::to_string(print.body.size()) + "\r\n\r\n"));
      for (std::size_t at = 0; at < print.body.size(); at += piece) {
        const std::string part = print.body.substr(at, piece);
        std::ostringstream chunk;
        chunk << std::hex << part.size() << "\r\n" << part << "\r\n";
        client.send(chunked ? chunk.str() : part);
        // Most pieces then arrive in reads of their own.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (chunked) {
        client.send("0\r\n\r\n");
      }
      const HTTPResponse answer = parseResponse(client.readResponse());
      EXPECT_EQ(answer.status, 200) << where << ": " << answer.body;
      const std::vector<std::string> jobs = printer.waitJobs(++printed);
      ASSERT_EQ(jobs.size(), printed) << where;
      EXPECT_EQ(jobs.back(), print.bytes) << where;
    }
  }
}

}  // namespace
}  // namespace agenttest
