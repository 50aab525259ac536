/*
 * Tests format detection in two ways. DetectBytesFormat is run against a table of heads.
 * DetectFileFormat is run against temporary files whose names disagree with their content, and
 * captured stderr confirms that only a failed open is logged.
 */
#include "app/util/img/format.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Copies the bytes one by one, so zero bytes inside strings built with explicit lengths survive.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(DetectBytesFormat, SignaturesInOrder) {
  struct Case {
    std::string head;
    std::string want;
  } cases[] = {
      {std::string("\x89PNG\r\n", 6), "png"},
      {std::string("\xFF\xD8\xFF\xE0", 4), "jpg"},
      {std::string("\xFF\xD8\x00\x00", 4), "jpg"},  // two bytes decide
      {"GIF87a", "gif"},
      {"GIF89a", "gif"},
      {std::string("BM\x36\x00", 4), "bmp"},
      {"GIF7", ""},
      {std::string("\x89PNx", 4), ""},
      {"hello", ""},
      {std::string("\xFF\xD8\xFF", 3), ""},  // fewer than four bytes are never looked at
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(img::DetectBytesFormat(bytes(c.head)), c.want) << c.head;
}

TEST(DetectFileFormat, ReadsOnlyTheHeadOfFilesAndLogsFailedOpens) {
  // mkdtemp replaces the trailing XXXXXX in place, so dir then holds the created directory's path.
  char dir[] = "/tmp/vesk-format-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  auto make = [&](const std::string& name, const std::string& content) {
    std::string p = std::string(dir) + "/" + name;
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    return p;
  };
  // Named .jpg but starting with a PNG signature and followed by garbage. The answer follows the
  // first four bytes only.
  std::string pngNamedJpg = make("x.jpg", std::string("\x89PNG\r\n\x1a\n", 8) + "broken further on");
  std::string short3 = make("s.jpg", std::string("\xFF\xD8\xFF", 3));
  std::string empty = make("e.png", "");
  std::string text = make("t.gif", "plain text");

  // The four files and the directory give their answers without logging anything. The missing path
  // is checked in a second capture, so its message is the only text expected there.
  testing::internal::CaptureStderr();
  EXPECT_EQ(img::DetectFileFormat(pngNamedJpg), "png");
  EXPECT_EQ(img::DetectFileFormat(short3), "");
  EXPECT_EQ(img::DetectFileFormat(empty), "");
  EXPECT_EQ(img::DetectFileFormat(text), "");
  EXPECT_EQ(img::DetectFileFormat(dir), "");  // a folder opens but cannot be read
  std::string quiet = testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet.find("DetectFormat"), std::string::npos) << quiet;

  testing::internal::CaptureStderr();
  EXPECT_EQ(img::DetectFileFormat(std::string(dir) + "/missing.png"), "");
  std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("!!!DetectFormat open " + std::string(dir) + "/missing.png: No such file or directory"),
            std::string::npos)
      << logged;
  // Removes the directory together with every file the test made.
  std::filesystem::remove_all(dir);
}

}  // namespace
