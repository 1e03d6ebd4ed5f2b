#include "platform/cp437.h"

#include <gtest/gtest.h>

TEST(Cp437, ScreenTextUsesThePcGlyphsAndKeepsScreenControls) {
  EXPECT_EQ(cp437::toUtf8Screen("\x10\x11\x7f"), "►◄⌂");
  EXPECT_EQ(cp437::toUtf8Screen("\xd5\xcd\xb8\xb3\xae\xaf"), "╒═╕│«»");
  EXPECT_EQ(cp437::toUtf8Screen("a\a\b\t\n\rb"), "a\a\b\t\n\rb");
  EXPECT_EQ(cp437::toUtf8Screen(std::string("\x00\x1b", 2)), " ←");
}

TEST(Cp437, EveryByteButTheBlanksComesBackFromItsGlyph) {
  for (int b = 1; b < 256; ++b) {
    if (b == 0x20) continue;
    std::string one(1, static_cast<char>(b));
    auto back = cp437::fromUtf8(cp437::toUtf8Screen(one));
    if (b == 0x07 || b == 0x08 || b == 0x09 || b == 0x0A || b == 0x0D) continue;
    ASSERT_TRUE(back.has_value()) << b;
    EXPECT_EQ(*back, one) << b;
  }
}

TEST(Cp437, NamesKeepAsciiAndConvertTheUpperHalf) {
  EXPECT_EQ(cp437::toUtf8Name("CAF\x82.TXT"), "CAFé.TXT");
  EXPECT_EQ(cp437::fromUtf8("CAFé.TXT"), std::optional<std::string>("CAF\x82.TXT"));
  EXPECT_FALSE(cp437::fromUtf8("日本").has_value());
  EXPECT_FALSE(cp437::fromUtf8("\xff\xfe").has_value());
}
