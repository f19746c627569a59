/*
 * Checks the exact text of both escaping functions and of the list form through tables of input
 * and expected output. Expected values are mostly raw string literals, so the backslashes in them
 * are the ones the functions must write. The tables pair valid code points with malformed bytes,
 * because the two take different escape forms.
 */
#include "base/quote.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::string_literals;

TEST(Quote, EscapesLikeTheQuotedVerb) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The NUL case needs the s suffix: built from a plain literal, the string would end before the
  // zero byte.
  const Case cases[] = {
      {"", R"("")"},
      {"./print-agent", R"("./print-agent")"},
      {"/Users/a \"b\"/ca.pem", R"("/Users/a \"b\"/ca.pem")"},
      {"back\\slash", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"esc\x1b", R"("esc\x1b")"},
      {"nul\0"s, R"("nul\x00")"},
      {"del\x7f", R"("del\x7f")"},
      {"bad\xff", R"("bad\xff")"},
      {"caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87", "\"caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87\""},
      {"nbsp\xc2\xa0", R"("nbsp\u00a0")"},
      {"c1\xc2\x85", R"("c1\u0085")"},
      {"bom\xef\xbb\xbf", R"("bom\ufeff")"},
      {"private\xf3\xb0\x80\x80", R"("private\U000f0000")"},
      {"emoji\xf0\x9f\x96\xa8", "\"emoji\xf0\x9f\x96\xa8\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(Quote, ListsQuotedItemsSeparatedByBlanks) {
  EXPECT_EQ(QuoteList({"./print-agent", "-bind", "0.0.0.0"}), R"(["./print-agent" "-bind" "0.0.0.0"])");
  // An empty item still shows as a pair of quotes, so it cannot vanish from the list.
  EXPECT_EQ(QuoteList({"a b", ""}), R"(["a b" ""])");
  EXPECT_EQ(QuoteList({}), "[]");
}

TEST(EscapeControls, EscapesOnlyWhatCouldBreakALogLine) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"192.168.1.50", "192.168.1.50"},
      {"Kitchen \"Hot\" \\ 2", "Kitchen \"Hot\" \\ 2"},
      {"caf\xc3\xa9 \xe4\xb8\xad", "caf\xc3\xa9 \xe4\xb8\xad"},
      {"10.0.0.9\n2026/01/01 00:00:00 [print] forged", R"(10.0.0.9\n2026/01/01 00:00:00 [print] forged)"},
      {"a\rb\tc\vd", R"(a\rb\tc\vd)"},
      {"nul\0esc\x1b del\x7f"s, R"(nul\x00esc\x1b del\x7f)"},
      {"nel\xc2\x85 ls\xe2\x80\xa8 ps\xe2\x80\xa9", R"(nel\u0085 ls\u2028 ps\u2029)"},
      {"bad\xff", R"(bad\xff)"},
  };
  for (const auto& c : cases) {
    // The input is quoted in the failure message so that its line breaks and control bytes stay
    // visible.
    EXPECT_EQ(escapeControls(c.in), c.want) << Quote(c.in);
  }
}

}  // namespace
}  // namespace base
