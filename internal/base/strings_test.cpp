#include "base/strings.hpp"

#include "base/quote.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Strings, TrimSpaceRemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\rusb \t\n\v\f\r", "usb"},
      {"\xc2\x85lan\xc2\xa0", "lan"},                          // next line, no-break space
      {"\xe3\x80\x80\xe6\x89\x93\xe5\x8d\xb0\xe2\x80\x83", "\xe6\x89\x93\xe5\x8d\xb0"},  // ideographic, em space
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},                      // line and paragraph separators
      {"a b", "a b"},
      {"\xe2\x80\x8bzero-width\xe2\x80\x8b", "\xe2\x80\x8bzero-width\xe2\x80\x8b"},  // not white space
      {" \xff ", "\xff"},                                      // a bad byte is kept
      {"x\xa0", "x\xa0"},                                       // a lone continuation byte is no space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  }
}

TEST(Strings, ChildOutputBecomesOneLine) {
  struct Case {
    std::string_view in;
    std::string escaped;
    std::string joined;
  };
  const Case cases[] = {
      {"lp: Error - The printer or class does not exist.\n", "lp: Error - The printer or class does not exist.",
       "lp: Error - The printer or class does not exist."},
      {"  partial\n failure \n", "partial\\n failure", "partial failure"},
      {"one\r\ntwo\n\n\tthree", "one\\r\\ntwo\\n\\n\\tthree", "one two three"},
      {"\n \r\n", "", ""},
  };
  for (const Case& c : cases) {
    // The log line of a failed child: its output trimmed, with the line breaks escaped.
    EXPECT_EQ(escapeControls(TrimSpace(c.in)), c.escaped) << c.in;
    EXPECT_EQ(joinLines(c.in), c.joined) << c.in;
  }
}

TEST(Strings, CommaListTrimsEntriesAndDropsEmptyOnes) {
  struct Case {
    std::string in;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"", {}},
      {" , ,\t", {}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {" a ,\u00a0b c\n,,", {"a", "b c"}},
      {",a,", {"a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(commaList(c.in), c.want) << c.in;
  }
}

TEST(Strings, ToLowerMapsUnicodeLetters) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"LAN WiFi NETWORK", "lan wifi network"},
      {"\xc3\x9c" "SB", "\xc3\xbc" "sb"},                 // Ü
      {"\xc5\x81\xc5\xbd", "\xc5\x82\xc5\xbe"},            // Ł Ž
      {"\xce\x91\xce\xa3", "\xce\xb1\xcf\x83"},            // Α Σ
      {"\xd0\x81\xd0\x96", "\xd1\x91\xd0\xb6"},            // Ё Ж
      {"\xe2\x84\xaa", "k"},                                // Kelvin sign
      {"\xe6\x89\x93\xe5\x8d\xb0", "\xe6\x89\x93\xe5\x8d\xb0"},  // no case
      {"A\xffZ", "a\xffz"},
      {"@AZ[`az{ 127.0.0.1", "@az[`az{ 127.0.0.1"},  // only A to Z change among ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace base
