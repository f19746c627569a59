/*
 * Runs one table through all three whole-text functions, so that checking, copying and in-place
 * repair must agree. The malformed rows expect one replacement character for each bad byte, not
 * one for each broken sequence: the truncated E4 B8 gives two. The eight-digit row puts the bad
 * byte just after a full chunk of the ASCII scan.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(UTF8, InvalidBytesBecomeReplacementCharactersAndValidTextStaysAsItIs) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"empty", "", ""},
      {"long ASCII run", std::string(1000, 'A') + "/+=", std::string(1000, 'A') + "/+="},
      {"two, three and four bytes", "\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x96\xA8", "\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x96\xA8"},
      {"a replacement character is itself valid", fffd, fffd},
      {"stray continuation byte", "ab\x80" "cd", "ab" + fffd + "cd"},
      {"truncated sequence at the end", "ok\xE4\xB8", "ok" + fffd + fffd},
      {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"invalid byte after eight ASCII bytes", "12345678\xFF", "12345678" + fffd},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToValidUTF8(c.in), c.want) << c.name;
    // Text counts as valid exactly when repair is expected to change nothing.
    EXPECT_EQ(ValidUTF8(c.in), c.in == c.want) << c.name;
    std::string inPlace = c.in;
    MakeValidUTF8(inPlace);
    EXPECT_EQ(inPlace, c.want) << c.name;
  }
}

}  // namespace
}  // namespace base
