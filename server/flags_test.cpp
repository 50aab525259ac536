/*
 * Table-driven checks of the flag parsing: ParseInt across bases, signs, underscores and both ends
 * of the 64-bit range, ParseFlags for accepted command lines and for each refusal including help,
 * and Usage for naming every option.
 */
#include "server/flags.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ParseInt, Forms) {
  struct Case {
    const char* in;
    std::int64_t want;
    const char* err;
  };
  // Each of these spells 8080. In octal, 017620 = 4096 + 7*512 + 6*64 + 2*8. In binary, bits 12
  // down to 7 and bit 4 are set. 0x10000000000000000 is 2^64.
  const Case cases[] = {
      {"8080", 8080, ""},
      {"0", 0, ""},
      {"-1", -1, ""},
      {"+7", 7, ""},
      {"0x1F90", 8080, ""},
      {"0X1f90", 8080, ""},
      {"017620", 8080, ""},
      {"0o17620", 8080, ""},
      {"0b1111110010000", 8080, ""},
      {"8_080", 8080, ""},
      {"0x_1F90", 8080, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"0x10000000000000000", 0, "value out of range"},
      {"", 0, "parse error"},
      {"abc", 0, "parse error"},
      {"-", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"12a", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1.0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"1__0", 0, "parse error"},
  };
  for (const auto& c : cases) {
    // -42 differs from every wanted value, so a success that leaves out untouched is caught.
    std::int64_t got = -42;
    EXPECT_EQ(server::ParseInt(c.in, got), c.err) << c.in;
    if (std::string(c.err).empty()) {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

// Each case starts from the defaults, so fields a case does not set keep 8080 and empty
// directories.
TEST(ParseFlags, Accepted) {
  struct Case {
    std::vector<std::string> args;
    std::int64_t port;
    std::string binDir, cacheDir;
  };
  // A leading zero means octal, so "--port=010" gives 8. 70000 passes because only ParseInt's
  // range applies.
  const Case cases[] = {
      {{}, 8080, "", ""},
      {{"-port", "9000"}, 9000, "", ""},
      {{"-port=9000"}, 9000, "", ""},
      {{"--port", "0x1F90"}, 8080, "", ""},
      {{"--port=010"}, 8, "", ""},
      {{"-port", "0"}, 0, "", ""},
      {{"-port", "70000"}, 70000, "", ""},  // no range test here: listening fails later
      {{"-binDir", "/opt/t", "-cacheDir=/c"}, 8080, "/opt/t", "/c"},
      {{"-binDir="}, 8080, "", ""},
      {{"-binDir", "-cacheDir"}, 8080, "-cacheDir", ""},  // a value may look like an option
      {{"-port", "1", "-port", "2"}, 2, "", ""},
      {{"-port", "1", "rest", "-port", "x"}, 1, "", ""},  // stops at the first non-option
      {{"--", "-port", "x"}, 8080, "", ""},
      {{"-", "-port", "x"}, 8080, "", ""},
  };
  for (const auto& c : cases) {
    server::FlagsResult r = server::ParseFlags(c.args);
    std::string shown = ::testing::PrintToString(c.args);
    // ASSERT, so a refused case prints its error and ends the whole test.
    ASSERT_TRUE(r.ok) << shown << ": " << r.error;
    EXPECT_EQ(r.flags.port, c.port) << shown;
    EXPECT_EQ(r.flags.binDir, c.binDir) << shown;
    EXPECT_EQ(r.flags.cacheDir, c.cacheDir) << shown;
  }
}

TEST(ParseFlags, Refused) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
    bool help;
  };
  // Option names are case-sensitive (-Port). Three dashes or a name starting with '=' are bad
  // syntax. Help requests carry an empty error, even after a valid option.
  const Case cases[] = {
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error", false},
      {{"-port="}, "invalid value \"\" for flag -port: parse error", false},
      {{"-port", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range",
       false},
      {{"-port"}, "flag needs an argument: -port", false},
      {{"-cacheDir"}, "flag needs an argument: -cacheDir", false},
      {{"-nope"}, "flag provided but not defined: -nope", false},
      {{"-Port", "1"}, "flag provided but not defined: -Port", false},
      {{"---port"}, "bad flag syntax: ---port", false},
      {{"-=1"}, "bad flag syntax: -=1", false},
      {{"-h"}, "", true},
      {{"-help"}, "", true},
      {{"--help"}, "", true},
      {{"-port", "1", "-h"}, "", true},
  };
  for (const auto& c : cases) {
    server::FlagsResult r = server::ParseFlags(c.args);
    std::string shown = ::testing::PrintToString(c.args);
    EXPECT_FALSE(r.ok) << shown;
    EXPECT_EQ(r.error, c.error) << shown;
    EXPECT_EQ(r.help, c.help) << shown;
  }
}

// Only checks that each piece appears somewhere, not the layout.
TEST(Usage, NamesEveryOptionWithTypeHelpAndDefault) {
  std::string u = server::Usage("vesk");
  for (const char* want : {"Usage of vesk:", "-port int", "server port (default 8080)", "-binDir string",
                           "dir for image processing executables", "-cacheDir string",
                           "dir for image backup and thumbnails"}) {
    EXPECT_NE(u.find(want), std::string::npos) << want;
  }
}

}  // namespace
