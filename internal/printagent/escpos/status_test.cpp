#include "printagent/escpos/status.hpp"

#include <gtest/gtest.h>

namespace escpos {
namespace {

TEST(StatusRequest, IsDleEotN) {
  for (const std::uint8_t n : kStatusKinds) {
    EXPECT_EQ(statusRequest(n), (std::string{'\x10', '\x04', static_cast<char>(n)}));
  }
}

TEST(IsStatusReply, TellsAnswersFromAutomaticStatusBack) {
  struct Case {
    std::uint8_t byte;
    bool want;
  };
  const Case cases[] = {
      {0x12, true},  {0x16, true},  {0x1a, true},  {0x32, true},  {0x52, true},  {0x7e, true},
      {0x10, false},  // first byte of an automatic status back block
      {0x00, false}, {0x0f, false}, {0x40, false},  // its other three bytes
      {0x13, false}, {0x92, false}, {0x02, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isStatusReply(c.byte), c.want) << std::hex << int{c.byte};
  }
}

TEST(DecodeStatus, ReadsEachStateFromTheReplyBits) {
  struct Case {
    const char* name;
    std::array<std::uint8_t, 4> replies;
    PrinterStatus want;
    std::string causes;
  };
  const auto status = [](bool online, bool cover, Paper paper, bool error, bool feed, bool pin3) {
    return PrinterStatus{online, cover, paper, error, feed, pin3, {}};
  };
  const Case cases[] = {
      {"ready", {0x12, 0x12, 0x12, 0x12}, status(true, false, Paper::kOK, false, false, false), ""},
      {"drawer pin 3 high", {0x16, 0x12, 0x12, 0x12}, status(true, false, Paper::kOK, false, false, true), ""},
      {"cover open", {0x1a, 0x16, 0x12, 0x12}, status(false, true, Paper::kOK, false, false, false), "cover open"},
      {"feeding by button", {0x1a, 0x1a, 0x12, 0x12}, status(false, false, Paper::kOK, false, true, false),
       "offline"},
      {"paper near end", {0x12, 0x12, 0x12, 0x1e}, status(true, false, Paper::kNearEnd, false, false, false), ""},
      {"paper near end, one sensor bit", {0x12, 0x12, 0x12, 0x16},
       status(true, false, Paper::kNearEnd, false, false, false), ""},
      {"paper out", {0x1a, 0x32, 0x12, 0x7e}, status(false, false, Paper::kOut, false, false, false), "paper out"},
      {"stopped by paper end only", {0x1a, 0x32, 0x12, 0x12}, status(false, false, Paper::kOut, false, false, false),
       "paper out"},
      {"paper out and cover open", {0x1a, 0x36, 0x12, 0x72}, status(false, true, Paper::kOut, false, false, false),
       "paper out, cover open"},
      {"autocutter error", {0x1a, 0x52, 0x1a, 0x12}, status(false, false, Paper::kOK, true, false, false), "offline"},
      {"unrecoverable error", {0x1a, 0x52, 0x32, 0x12}, status(false, false, Paper::kOK, true, false, false),
       "offline"},
      {"auto-recoverable error", {0x1a, 0x52, 0x52, 0x12}, status(false, false, Paper::kOK, true, false, false),
       "offline"},
      {"recoverable error", {0x12, 0x12, 0x16, 0x12}, status(true, false, Paper::kOK, true, false, false), ""},
  };
  for (const Case& c : cases) {
    PrinterStatus want = c.want;
    want.raw = c.replies;
    const PrinterStatus got = decodeStatus(c.replies);
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(notReadyCauses(got), c.causes) << c.name;
  }
}

TEST(DecodeStatus, NamesPaperAndWritesRawBytesAsHex) {
  EXPECT_EQ(paperName(Paper::kOK), "ok");
  EXPECT_EQ(paperName(Paper::kNearEnd), "near_end");
  EXPECT_EQ(paperName(Paper::kOut), "out");
  EXPECT_EQ(rawHex({0x16, 0x12, 0x0a, 0x7e}), "16 12 0a 7e");
}

}  // namespace
}  // namespace escpos
