#include "printagent/printer/list_unix.hpp"

#include "printagent/printer/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace printer {
namespace {

using ::testing::ElementsAreArray;

struct LineCase {
  std::string line;
  std::string want;
};

TEST(ParsePrinterLine, FindsTheQueueInStatusLines) {
  const LineCase cases[] = {
      {"printer Kitchen_Printer is idle.  enabled since Mon Jan 1 10:00:00 2024", "Kitchen_Printer"},
      {"printer Bar_Printer disabled since Mon Jan 1 10:00:00 2024 -", "Bar_Printer"},
      {"  printer   Spaced\t is idle.  ", "Spaced"},
      {"printer Kitchen_Printer\u00a0is idle.", "Kitchen_Printer"},
      {"printer Solo", "Solo"},
      {"打印机 Kitchen_Printer 闲置。启用自 ...", "Kitchen_Printer"},
      {"打印机 Bar_Printer 已禁用，自 ...", "Bar_Printer"},
      {"打印机 Kitchen_Printer 正在打印 Kitchen_Printer-12。", "Kitchen_Printer"},
      {"打印机 Mixed is idle.", "Mixed"},
      {"打印机 Mixed disabled", "Mixed"},
      {"打印机Tight闲置", "Tight"},
      {"打印机闲置", ""},                   // the marker right after the prefix names nothing
      {"打印机闲置 Late 正在打印", "闲置 Late"},  // so the next marker is tried
      // The Simplified Chinese wording of CUPS 2.4 on Linux.
      {"打印机 Kitchen_Printer 目前空闲。从 2026年12月15日 星期二 05时42分41秒 开始启用", "Kitchen_Printer"},
      {"打印机 Bar_Printer 从 2026年12月15日 星期二 05时42分41秒 开始被禁用 -", "Bar_Printer"},
      {"打印机 Kitchen_Printer 待命。", ""},  // a wording without any marker
      {"\tReady to print.", ""},
      {"Printer Kitchen is idle.", ""},
      {"printers are fine", ""},
      {"imprimante Cuisine est inactive.", ""},
      {"", ""},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(parsePrinterLine(c.line), c.want) << c.line;
  }
}

TEST(ParseAcceptingLine, FindsTheQueueInAcceptanceLines) {
  const LineCase cases[] = {
      {"Kitchen_Printer accepting requests since Mon Jan 1 10:00:00 2024", "Kitchen_Printer"},
      {"Bar_Printer not accepting requests since Mon Jan 1 10:00:00 2024 -", "Bar_Printer"},
      {"Kitchen_Printer 正在接受请求，自 ...", "Kitchen_Printer"},
      {"Bar_Printer 拒绝请求 ...", "Bar_Printer"},
      {"  Padded   accepting requests  ", "Padded"},
      {"\tRejecting Jobs", ""},
      {" accepting requests since Mon", ""},
      {"printer Kitchen_Printer is idle.", "Kitchen_Printer"},   // a "-p" line mixed in
      {"打印机 Kitchen_Printer 闲置。", "Kitchen_Printer"},
      {"Kitchen_Printer 自从 2026年12月15日 星期二 05时42分41秒 开始接受请求", "Kitchen_Printer"},
      {"Bar_Printer 自从 2026年12月15日 星期二 05时42分41秒 不再接受请求", "Bar_Printer"},
      {"Kitchen_Printer 接受请求", ""},  // a wording without any marker
      {"", ""},
  };
  for (const LineCase& c : cases) {
    EXPECT_EQ(parseAcceptingLine(c.line), c.want) << c.line;
  }
}

// A stand-in for lpstat: prints the case's output for each flag, exits with the case's status,
// and notes how it was called.
struct FlagBehaviour {
  std::string output;  // printed to standard output
  int status = 0;
  std::string errors = "noise on stderr";  // printed to standard error
};

std::string fakeLpstat(const test::TempDir& dir, const FlagBehaviour& e, const FlagBehaviour& a,
                       const FlagBehaviour& p) {
  const auto branch = [](const char* flag, const FlagBehaviour& b) {
    return std::string("  ") + flag + ") printf '%s' '" + b.output + "'; printf '%s' '" + b.errors + "' >&2; exit " +
           std::to_string(b.status) + ";;\n";
  };
  return "echo \"$#:$1\" >> '" + dir.file("calls") + "'\ncase \"$1\" in\n" + branch("-e", e) + branch("-a", a) +
         branch("-p", p) + "esac\nexit 9\n";
}

TEST(ListSystemPrinters, FallsBackFromFlagToFlag) {
  struct Case {
    const char* name;
    FlagBehaviour e, a, p;
    std::vector<std::string> want;
    std::string wantError;  // empty: success
    std::string wantCalls;
  };
  const Case cases[] = {
      {"-e names two", {"Kitchen\nBar\n"}, {"x accepting requests\n"}, {}, {"Kitchen", "Bar"}, "", "1:-e\n"},
      {"-e fails, -a answers",
       {"Kitchen\n", 1},
       {"Kitchen accepting requests since Mon\nBar not accepting requests since Mon -\n\tRejecting Jobs\n"},
       {},
       {"Kitchen", "Bar"},
       "",
       "1:-e\n1:-a\n"},
      {"-e and -a find nothing, -p answers",
       {"\n  \n"},
       {"\tRejecting Jobs\n"},
       {"printer Kitchen is idle.  enabled since Mon\n\tReady to print.\nprinter Bar disabled since Mon -\n"},
       {"Kitchen", "Bar"},
       "",
       "1:-e\n1:-a\n1:-p\n"},
      {"Chinese lines from -a", {"", 1}, {"Kitchen 正在接受请求，自 ...\nBar 拒绝请求 ...\n"}, {}, {"Kitchen", "Bar"}, "",
       "1:-e\n1:-a\n"},
      {"Chinese lines from -p",
       {"", 1},
       {"", 1},
       {"打印机 Kitchen 闲置。启用自 ...\n打印机 Bar 已禁用，自 ...\n打印机 Till 正在打印 Till-3。\n"},
       {"Kitchen", "Bar", "Till"},
       "",
       "1:-e\n1:-a\n1:-p\n"},
      {"all three fail: only the error of -p", {"Kitchen\n", 1}, {"", 2}, {"", 3, "lpstat: third\n"}, {},
       "lpstat: third", "1:-e\n1:-a\n1:-p\n"},
      {"-p fails silently after two empty answers", {""}, {""}, {"printer Kitchen is idle.\n", 4, ""}, {},
       "lpstat: exit status 4", "1:-e\n1:-a\n1:-p\n"},
      {"a stopped scheduler, in its own words on one line", {""}, {"", 1}, {"", 1, "lpstat: Scheduler is not\n running.\n"},
       {}, "lpstat: Scheduler is not running.", "1:-e\n1:-a\n1:-p\n"},
      // CUPS 2.4 with no queue at all: -e prints nothing, -a and -p exit 1 with this message.
      {"no destinations", {""}, {"", 1, "lpstat: No destinations added.\n"}, {"", 1, "lpstat: No destinations added.\n"},
       {}, "", "1:-e\n1:-a\n1:-p\n"},
      {"no destinations, in Chinese", {""}, {"", 1, "lpstat: 未添加目标。\n"}, {"", 1, "lpstat: 未添加目标。\n"}, {}, "",
       "1:-e\n1:-a\n1:-p\n"},
      {"every answer empty", {""}, {""}, {""}, {}, "", "1:-e\n1:-a\n1:-p\n"},
      {"duplicates kept, order kept", {"Zeta\nAlpha\nZeta\n"}, {}, {}, {"Zeta", "Alpha", "Zeta"}, "", "1:-e\n"},
      {"carriage returns, blanks and a last line without line feed", {"  Kitchen \r\n\r\n\tBar\r\nTill"}, {}, {},
       {"Kitchen", "Bar", "Till"}, "", "1:-e\n"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    test::writeScript(dir.file("lpstat"), fakeLpstat(dir, c.e, c.a, c.p));
    test::ScopedEnv path("PATH", test::pathWithFirst(dir.path()));
    const base::Result<std::vector<std::string>> names = test::runToEnd(ListSystemPrinters());
    if (c.wantError.empty()) {
      ASSERT_TRUE(names.has_value()) << c.name << ": " << names.error().message();
      EXPECT_THAT(*names, ElementsAreArray(c.want)) << c.name;
    } else {
      ASSERT_FALSE(names.has_value()) << c.name;
      EXPECT_EQ(names.error().message(), c.wantError) << c.name;
    }
    EXPECT_EQ(test::readFile(dir.file("calls")), c.wantCalls) << c.name;
  }
}

TEST(ListSystemPrinters, ReportsAMissingLpstat) {
  test::TempDir empty;
  test::ScopedEnv path("PATH", empty.path());
  const base::Result<std::vector<std::string>> names = test::runToEnd(ListSystemPrinters());
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error().message(), R"(exec: "lpstat": executable file not found in $PATH)");
}

}  // namespace
}  // namespace printer
