/*
 * Tests Defaults against a table of environment settings, and GoSyntax against plain and awkward
 * texts.
 */
#include "app/cfg/cfg.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

struct EnvCase {
  const char* gopath;  // nullptr: unset
  const char* debug;   // nullptr: unset
  const char* wantBinDir;
  bool wantDebug;
};

TEST(Cfg, DefaultsFollowTheEnvironment) {
  const EnvCase cases[] = {
      {nullptr, nullptr, "src", false},
      {"", "", "src", false},
      {"/opt/gp", "0", "/opt/gp/src", true},
      {"/opt/gp/", "false", "/opt/gp/src", true},
      {"/opt//gp/./x/..", "1", "/opt/gp/src", true},
      {"C:\\go", nullptr, "C:\\go/src", false},
      {"rel", nullptr, "rel/src", false},
  };
  for (const EnvCase& c : cases) {
    // Each case sets or removes both variables, so no value carries over from the case before;
    // both are removed after the loop.
    if (c.gopath) setenv("GOPATH", c.gopath, 1); else unsetenv("GOPATH");
    if (c.debug) setenv("vesk_debug", c.debug, 1); else unsetenv("vesk_debug");
    conf::cfg got = conf::Defaults();
    EXPECT_EQ(got.CacheDir, "/tmp");
    EXPECT_EQ(got.BinDir, c.wantBinDir) << (c.gopath ? c.gopath : "(unset)");
    EXPECT_EQ(got.Debug, c.wantDebug) << (c.debug ? c.debug : "(unset)");
  }
  unsetenv("GOPATH");
  unsetenv("vesk_debug");
}

TEST(Cfg, PrintsAsSourceLiteral) {
  conf::cfg c{"/tmp", "src", false};
  EXPECT_EQ(conf::GoSyntax(c), R"(&conf.cfg{CacheDir:"/tmp", BinDir:"src", Debug:false})");
  // \x01 is a control byte and \xff a stray byte, so both print as \x escapes, while the
  // well-formed pair \xc3\xa9 is copied unchanged.
  conf::cfg odd{"a\"b\\c\n", "d\x01\xff\xc3\xa9", true};
  EXPECT_EQ(conf::GoSyntax(odd), "&conf.cfg{CacheDir:\"a\\\"b\\\\c\\n\", BinDir:\"d\\x01\\xff\xc3\xa9\", Debug:true}");
}

}  // namespace
