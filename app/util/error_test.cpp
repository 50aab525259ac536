/*
 * Checks the truth value and formatting of no error and of a failure, and ErrnoError's message
 * layout.
 */
#include "app/util/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

TEST(Error, NoneAndFailureFormatAsLogged) {
  EXPECT_FALSE(util::Error());
  util::Error e("image not found");
  ASSERT_TRUE(e);
  EXPECT_EQ(fmt::format("{}", e), "image not found");
  EXPECT_EQ(fmt::format("{}", util::Error()), "<nil>");
  EXPECT_EQ(util::ErrnoError("open", "/x/y", ENOENT).message(), "open /x/y: No such file or directory");
}
