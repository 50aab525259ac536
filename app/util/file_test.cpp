/*
 * Tests CopyFile, GrepImages and StringInSlice against real files in a fresh temporary folder per
 * test. The fixture's helpers write files together with their folders and read them back. They
 * also list map keys sorted, because the map has no order.
 */
#include "app/util/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class FileHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the pid and the test name so runs and tests do not share files, and
    // leftovers of an earlier run are removed first.
    dir_ = fs::temp_directory_path() / ("vesk-file-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Owner permissions are given back to everything first, because one test removes all bits from
    // a folder and remove_all could not delete inside it; iteration errors go to ec instead of
    // throwing.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(dir_, ec)) fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_);
  }
  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }
  void write(const std::string& rel, const std::string& content) {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << content;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static std::vector<std::string> keys(const std::unordered_map<std::string, util::FileInfo>& m) {
    std::vector<std::string> k;
    for (auto& [p, _] : m) k.push_back(p);
    std::sort(k.begin(), k.end());
    return k;
  }
  fs::path dir_;
};

TEST_F(FileHelpers, CopyFileCreatesFoldersAndReplacesLongerFiles) {
  write("src.bin", "short");
  write("dst/old.bin", "a much longer old content");
  // The destination held 25 bytes, so reading back exactly "short" shows it was truncated and not
  // overwritten in place.
  ASSERT_FALSE(util::CopyFile(path("src.bin"), path("dst/old.bin")));
  EXPECT_EQ(read(path("dst/old.bin")), "short");

  ASSERT_FALSE(util::CopyFile(path("src.bin"), path("x/y/z/new.bin")));
  EXPECT_EQ(read(path("x/y/z/new.bin")), "short");
}

TEST_F(FileHelpers, CopyFileOfMissingSourceCreatesNothing) {
  util::Error e = util::CopyFile(path("missing.bin"), path("never/made.bin"));
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("missing.bin"), std::string::npos);
  // The source is opened before any folder is made, so a missing source leaves no "never" folder.
  EXPECT_FALSE(fs::exists(path("never")));
}

TEST_F(FileHelpers, GrepImagesFindsImageExtensionsOnly) {
  for (const char* f : {"a.PNG", "b.Jpeg", "c.gif", "d.txt", "x.png/e.jpg", ".png", "png", "f.jpg.bak", "g.JPG"})
    write(f, "data");
  auto found = util::GrepImages({dir_.string()});
  std::string d = dir_.string();
  // ".png" counts because its dot follows the last slash, and x.png is walked as a folder; d.txt,
  // png and f.jpg.bak are left out.
  std::vector<std::string> want = {d + "/.png", d + "/a.PNG", d + "/b.Jpeg", d + "/c.gif", d + "/g.JPG",
                                   d + "/x.png/e.jpg"};
  EXPECT_EQ(keys(found), want);
  // The size comes from lstat: the four bytes of "data".
  EXPECT_EQ(found[d + "/a.PNG"].size, 4);
}

TEST_F(FileHelpers, GrepImagesKeysByRootTextAndCleanJoin) {
  write("pics/a.png", "1");
  write("pics/sub/b.gif", "22");
  std::string d = dir_.string();
  struct Case {
    std::vector<std::string> roots;
    std::vector<std::string> want;
  };
  // Children get cleaned keys while a root file keeps its text as given; a repeated root yields
  // each file once, as both walks land on the same keys.
  const Case cases[] = {
      {{d + "/pics/"}, {d + "/pics/a.png", d + "/pics/sub/b.gif"}},
      {{d + "//pics/./sub"}, {d + "/pics/sub/b.gif"}},
      {{d + "/pics/a.png"}, {d + "/pics/a.png"}},
      {{d + "//pics/a.png"}, {d + "//pics/a.png"}},  // a root file keeps the text given
      {{d + "/pics", d + "/pics"}, {d + "/pics/a.png", d + "/pics/sub/b.gif"}},
      {{d + "/nothing-here"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(keys(util::GrepImages(c.roots)), c.want) << (c.roots.empty() ? "" : c.roots[0]);
}

TEST_F(FileHelpers, GrepImagesSkipsLinksAndUnreadableFoldersButGoesOn) {
  write("pics/a/1.png", "1");
  write("pics/b/2.png", "2");
  write("pics/c/3.png", "3");
  write("elsewhere/4.png", "4");
  // Both links point at a real image, yet neither the linked folder's 4.png nor linked.png may
  // appear.
  fs::create_directory_symlink(path("elsewhere"), path("pics/link"));
  fs::create_symlink(path("elsewhere/4.png"), path("pics/linked.png"));
  ::chmod(path("pics/b").c_str(), 0);
  bool root = ::geteuid() == 0;  // root reads every folder whatever its bits
  auto found = keys(util::GrepImages({path("pics")}));
  std::vector<std::string> want = {path("pics/a/1.png")};
  if (root) want.push_back(path("pics/b/2.png"));
  want.push_back(path("pics/c/3.png"));
  EXPECT_EQ(found, want);
}

TEST(StringInSlice, ExactCaseSensitiveMembership) {
  EXPECT_TRUE(util::StringInSlice("gAMA", {"sRGB", "gAMA", "iCCP"}));
  EXPECT_FALSE(util::StringInSlice("iCCP", {"iccp"}));
  EXPECT_FALSE(util::StringInSlice("x", {}));
}

}  // namespace
