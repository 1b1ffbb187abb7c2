// The shared text helpers at their edges: what each takes and what it
// refuses, one table a helper.
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using quillmarsh::CivilTime;

TEST(TextTest, ParseDecimalReadsDigitsUpToInt64Max) {
  struct Case {
    std::string_view text;
    std::int64_t want;  // -1: refused
  } cases[] = {
      {"0", 0},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"09223372036854775807", INT64_MAX},  // a leading zero is no overflow
      {"9223372036854775808", -1},          // one past
      {"18446744073709551616", -1},         // past uint64 too
      {"", -1},
      {"+1", -1},
      {"-1", -1},
      {" 1", -1},
      {"1 ", -1},
      {"1a", -1},
      {"\xd9\xa1", -1},  // ARABIC-INDIC DIGIT ONE: a digit to a locale, not here
  };
  for (const Case& c : cases) {
    // The -2 matches no row's want, so a write to *out on refusal shows up, even a write of 0 or
    // of the -1 that marks a refused row.
    std::int64_t got = -2;
    const bool read = quillmarsh::parseDecimal(c.text, &got);
    EXPECT_EQ(read, c.want >= 0) << "'" << c.text << "'";
    EXPECT_EQ(got, read ? c.want : -2) << "'" << c.text << "': *out is left alone when refused";
    // Digits and value part ways on overflow: 9223372036854775808 is refused by parseDecimal, yet
    // isDigits must still say true, so the expectation is worked out from the text and not from
    // the parse result. Empty text counts as false.
    EXPECT_EQ(quillmarsh::isDigits(c.text),
              !c.text.empty() && c.text.find_first_not_of("0123456789") == std::string_view::npos)
        << "'" << c.text << "'";
  }
}

TEST(TextTest, TrimTakesOnlyTheGivenBytesFromTheEnds) {
  struct Case {
    std::string_view text;
    std::string_view chars;  // empty: the default, " \t\r\n"
    std::string_view both;
    std::string_view end;
  } cases[] = {
      {"", "", "", ""},
      {" \t\r\n", "", "", ""},
      {"\t a b \r\n", "", "a b", "\t a b"},
      {"a", "", "a", "a"},
      {" \ta\t ", " ", "\ta\t", " \ta\t"},  // a tab stays where only spaces go
      {"  ", " ", "", ""},
      {"x\n", "\n\r ", "x", "x"},
  };
  for (const Case& c : cases) {
    // An empty set picks the call without a second argument, so these rows test the default set; a
    // call with an explicitly empty set can't be stated in this table.
    if (c.chars.empty()) {
      EXPECT_EQ(quillmarsh::trim(c.text), c.both) << "'" << c.text << "'";
      EXPECT_EQ(quillmarsh::trimEnd(c.text), c.end) << "'" << c.text << "'";
    } else {
      EXPECT_EQ(quillmarsh::trim(c.text, c.chars), c.both) << "'" << c.text << "' of '" << c.chars << "'";
      EXPECT_EQ(quillmarsh::trimEnd(c.text, c.chars), c.end) << "'" << c.text << "' of '" << c.chars << "'";
    }
  }
}

TEST(TextTest, CaseFoldsAsciiLettersAlone) {
  // The bytes next to the letter ranges matter most: setting bit 0x20 on all bytes would turn '@'
  // into '`' and '[' into '{', so they have to come through as they are.
  EXPECT_EQ(quillmarsh::lowerAscii("Content-LENGTH: 09 @[`{"), "content-length: 09 @[`{");
  EXPECT_EQ(quillmarsh::lowerAscii("CAF\xc3\x89"), "caf\xc3\x89") << "bytes past ASCII as they were";
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
    bool starts;  // a starts with b
  } cases[] = {
      {"Range", "range", true, true},
      {"HTTP/1.1 200 OK", "http/", false, true},
      {"http", "http/", false, false},  // shorter than the prefix
      {"", "", true, true},
      {"abc", "abd", false, false},
      {"@", "`", false, false},  // one apart from 'A' and 'a', but no letters
      {"[", "{", false, false},
      {"\xc3\x89", "\xc3\xa9", false, false},  // É and é: not ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quillmarsh::equalsNoCase(c.a, c.b), c.equal) << "'" << c.a << "' '" << c.b << "'";
    // The prefix is the second argument: "HTTP/1.1 200 OK" starts with "http/" without being equal
    // to it, while "http" is one byte too short for the same prefix.
    EXPECT_EQ(quillmarsh::startsWithNoCase(c.a, c.b), c.starts) << "'" << c.a << "' '" << c.b << "'";
  }
}

TEST(TextTest, LettersAndDigitsAreAsciiAlone) {
  // The counter is an int, since an unsigned char would wrap to 0 before reaching 256 and the loop
  // would not end.
  for (int i = 0; i < 256; ++i) {
    // Where char is signed, 128 to 255 turn negative here. The expected answers come from i, so a
    // helper that mishandles negative values is still held to the true byte number.
    const char c = static_cast<char>(i);
    const bool letter = (i >= 'A' && i <= 'Z') || (i >= 'a' && i <= 'z');
    const bool digit = i >= '0' && i <= '9';
    EXPECT_EQ(quillmarsh::isAlpha(c), letter) << "byte " << i;
    EXPECT_EQ(quillmarsh::isDigit(c), digit) << "byte " << i;
    EXPECT_EQ(quillmarsh::isAlnum(c), letter || digit) << "byte " << i;
  }
}

TEST(TextTest, HexBothWays) {
  struct Case {
    char c;
    int value;
  } cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'g', -1}, {'G', -1},
               {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {' ', -1}, {'\0', -1}, {'x', -1}};
  // The refused characters sit right next to the taken ranges: '/' and ':' around the digits, '@'
  // and '`' before the letters, 'g' and 'G' after them.
  for (const Case& c : cases) EXPECT_EQ(quillmarsh::hexValue(c.c), c.value) << "'" << c.c << "'";
  // 0x0f needs its leading zero to keep two digits a byte, and 0xf0 shows that the high half comes
  // first.
  const unsigned char bytes[] = {0x00, 0x0f, 0xf0, 0xff, 0x5a};
  EXPECT_EQ(quillmarsh::hexOf(bytes, sizeof bytes), "000ff0ff5a");
  EXPECT_EQ(quillmarsh::hexOf(bytes, 0), "");
}

TEST(TextTest, SecondsSinceEpochOnlyForRealMoments) {
  struct Case {
    const char* name;
    CivilTime t;
    bool ok;
    std::int64_t seconds;
  } cases[] = {
      {"the epoch", {1970, 1, 1, 0, 0, 0}, true, 0},
      {"a second before it", {1969, 12, 31, 23, 59, 59}, true, -1},
      {"year 0, a leap year", {0, 2, 29, 0, 0, 0}, true, -62162121600},
      {"the last of 9999", {9999, 12, 31, 23, 59, 59}, true, 253402300799},
      {"2000, divisible by 400: leap", {2000, 2, 29, 12, 0, 0}, true, 951825600},
      {"1900, by 100: no leap", {1900, 2, 29, 0, 0, 0}, false, 0},
      {"2027, no leap", {2027, 2, 29, 0, 0, 0}, false, 0},
      {"30 April", {2027, 4, 30, 0, 0, 0}, true, 1809043200},
      {"31 April", {2027, 4, 31, 0, 0, 0}, false, 0},
      {"month 0", {2027, 0, 1, 0, 0, 0}, false, 0},
      {"month 13", {2027, 13, 1, 0, 0, 0}, false, 0},
      {"day 0", {2027, 1, 0, 0, 0, 0}, false, 0},
      {"24:00", {2027, 1, 1, 24, 0, 0}, false, 0},
      {"minute 60", {2027, 1, 1, 0, 60, 0}, false, 0},
      {"a leap second", {2016, 12, 31, 23, 59, 60}, false, 0},
      {"year 10000", {10000, 1, 1, 0, 0, 0}, false, 0},
      {"year -1", {-1, 1, 1, 0, 0, 0}, false, 0},
  };
  for (const Case& c : cases) {
    // Seven is no row's seconds, so a write on refusal is seen; the 0 in a refused row is filler
    // and is not compared. The row of -1 is a real moment, which is why success comes back apart
    // from the value.
    std::int64_t got = 7;
    EXPECT_EQ(quillmarsh::secondsSinceEpoch(c.t, &got), c.ok) << c.name;
    EXPECT_EQ(got, c.ok ? c.seconds : 7) << c.name;
  }
}

}  // namespace
