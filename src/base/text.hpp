#pragma once

// The text helpers every layer shares: ASCII case, digits, hex, trimming
// and the civil date a text names. What they read are protocol fields
// (header lines, addresses, digests, a manifest's fields), so each looks
// at ASCII alone and none at the process's locale. All are pure: any
// thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmarsh {

// `c` in lower case when it is an ASCII capital; itself otherwise.
char lowerAscii(char c);

// `s` with each ASCII capital in lower case, every other byte as it was.
std::string lowerAscii(std::string_view s);

// True when `a` and `b` are the same but for the case of ASCII letters.
bool equalsNoCase(std::string_view a, std::string_view b);

// True when `s` begins with `prefix`, the case of ASCII letters aside.
bool startsWithNoCase(std::string_view s, std::string_view prefix);

// `s` without the bytes of `chars` at either end; trimEnd at its end
// alone. The default is HTTP's white space and the line's end.
std::string_view trim(std::string_view s, std::string_view chars = " \t\r\n");
std::string_view trimEnd(std::string_view s, std::string_view chars = " \t\r\n");

// True when `c` is one of '0' to '9'.
bool isDigit(char c);

// True when `c` is an ASCII letter, either case; isAlnum also for a digit.
bool isAlpha(char c);
bool isAlnum(char c);

// True when `s` is one or more of '0' to '9', and nothing else: no sign,
// no space.
bool isDigits(std::string_view s);

// `s`, a decimal number (isDigits) of at most INT64_MAX, into *out; false,
// *out unchanged, for anything else, an overflow included. Leading zeros
// are read.
bool parseDecimal(std::string_view s, std::int64_t* out);

// The value of a hex digit of either case, 0 to 15; -1 when `c` is none.
int hexValue(char c);

// `n` bytes as lowercase hex, two digits a byte.
std::string hexOf(const unsigned char* bytes, size_t n);

// A moment in UTC as a text writes it: its date in the proleptic Gregorian
// calendar and its time of day, each field as written.
struct CivilTime {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to the month's last
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
};

// Seconds since 1970-01-01T00:00:00Z of `t` into *out. False, *out
// unchanged, when `t` names no moment: a year outside 0 to 9999 (the
// four digits every form here writes), a month outside 1 to 12, a day past
// its month's last (February's 29th only in a leap year), an hour past 23,
// a minute or second past 59 (a leap second's :60 included, which no
// moment of Unix time names).
bool secondsSinceEpoch(const CivilTime& t, std::int64_t* out);

}  // namespace quillmarsh
