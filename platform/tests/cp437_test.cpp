/*
 * Checks with literal bytes how code page 437 text turns into UTF-8 and back, and how its letters
 * are raised to capitals. The round trip starts from the screen conversion, so a wrong glyph there
 * can show up in two tests. The tests share no state.
 */
#include "platform/cp437.h"

#include <gtest/gtest.h>

TEST(Cp437, ScreenTextUsesThePcGlyphsAndKeepsScreenControls) {
  EXPECT_EQ(cp437::toUtf8Screen("\x10\x11\x7f"), "►◄⌂");
  EXPECT_EQ(cp437::toUtf8Screen("\xd5\xcd\xb8\xb3\xae\xaf"), "╒═╕│«»");
  EXPECT_EQ(cp437::toUtf8Screen("a\a\b\t\n\rb"), "a\a\b\t\n\rb");
  // The explicit length of 2 keeps the leading NUL, at which a plain literal would end.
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

TEST(Cp437, DosUpperCaseIsTheTableOfTheCodePage) {
  // The small letters with a capital of their own, then those that lose
  // their accent; nothing else changes (Greek, symbols, the capitals).
  EXPECT_EQ(std::string(1, cp437::dosUpper('q')), "Q");
  const char* small =
      "\x81\x82\x84\x86\x87\x91\x94\xa4\x83\x85\xa0\x88\x89\x8a\x8b\x8c\x8d\xa1\x93\x95\xa2\x96\x97\xa3\x98";
  // Split in two because a hex escape takes in the hex digits after it: \xa5 would swallow the A.
  const char* capital =
      "\x9a\x90\x8e\x8f\x80\x92\x99\xa5"
      "AAAEEEIIIIOOOUUUY";
  std::string got;
  for (const char* p = small; *p; ++p) got += cp437::dosUpper(*p);
  EXPECT_EQ(got, capital);
  int changed = 0;
  // 8 letters with a capital of their own and 17 that lose an accent make 25, so one more changed
  // byte fails here.
  for (int b = 0x80; b < 0x100; ++b) changed += cp437::dosUpper(static_cast<char>(b)) != static_cast<char>(b);
  EXPECT_EQ(changed, 25);
  EXPECT_TRUE(cp437::sameName("caf\x82.txt", "CAF\x90.TXT"));
  EXPECT_FALSE(cp437::sameName("\xe0", "A"));  // alpha is no a
  // A program's own letters: a to z only.
  EXPECT_EQ(cp437::upper('\x84'), '\x84');
}
