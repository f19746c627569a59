#include "printagent/escpos/commands.hpp"

#include <gtest/gtest.h>

namespace escpos {
namespace {

TEST(CommandBuilders, GiveTheEscPosBytes) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"Init", Init(), std::string("\x1b\x40", 2)},
      {"Align left", Align(0), std::string("\x1b\x61\x00", 3)},
      {"Align centre", Align(1), std::string("\x1b\x61\x01", 3)},
      {"Bold on", Bold(true), std::string("\x1b\x45\x01", 3)},
      {"Bold off", Bold(false), std::string("\x1b\x45\x00", 3)},
      {"LineFeed 1", LineFeed(1), "\n"},
      {"LineFeed 3", LineFeed(3), "\n\n\n"},
      {"LineFeed 0", LineFeed(0), ""},
      {"LineFeed negative", LineFeed(-2), ""},
      {"Cut", Cut(), std::string("\x1d\x56\x00", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace escpos
