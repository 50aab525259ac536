/*
 * Table of CleanSlashPath inputs and results, then examples of SlashJoin and SlashDir, including a
 * back-slash kept as an ordinary character.
 */
#include "app/util/path.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Path, CleanAndJoinFollowSlashRules) {
  struct Case {
    std::string in, want;
  };
  const Case clean[] = {
      {"", "."},           {"/", "/"},          {"a//b", "a/b"},       {"a/./b/", "a/b"},
      {"a/b/../c", "a/c"}, {"/../a", "/a"},     {"../a/..", ".."},     {"a\\b/c", "a\\b/c"},
      {"./", "."},         {"/tmp//x/", "/tmp/x"},
  };
  for (const Case& c : clean) EXPECT_EQ(util::CleanSlashPath(c.in), c.want) << c.in;

  EXPECT_EQ(util::SlashJoin({"/tmp", "backup", "L3BpY3MvYS5wbmc="}), "/tmp/backup/L3BpY3MvYS5wbmc=");
  // The join first gives "/tmp//backup", which the clean-up reduces to one separator.
  EXPECT_EQ(util::SlashJoin({"/tmp/", "backup"}), "/tmp/backup");
  EXPECT_EQ(util::SlashJoin({"", "src"}), "src");
  EXPECT_EQ(util::SlashJoin({"cache/../c", "./thumbnail"}), "c/thumbnail");
  // All elements empty gives "" without calling CleanSlashPath, which would give ".".
  EXPECT_EQ(util::SlashJoin({"", ""}), "");

  EXPECT_EQ(util::SlashDir("/a/b/c.png"), "/a/b");
  EXPECT_EQ(util::SlashDir("c.png"), ".");
  EXPECT_EQ(util::SlashDir("/c.png"), "/");
}

}  // namespace
