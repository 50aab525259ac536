/*
 * Tests TaskImage::ThumbnailImagePath against a cache directory that does not exist yet. It checks
 * the PNG written on the first call, with its size and mode, and the remembered path on later
 * calls. It also checks that failures leave no files and are retried, that a new record for the
 * same path renders again, and that a compressed image's thumbnail still shows the original. Every
 * call goes through the thumbnail helper, which takes the image's own lock as the method requires.
 */
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "app/cfg/cfg.hpp"
#include "app/task/image_model.hpp"
#include "app/util/img/test_images.hpp"

namespace {

namespace fs = std::filesystem;
namespace t = img::testing;

class ThumbnailCache : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t::TempDir("thumbcache");
    work_ = root_ + "/pics";
    fs::create_directories(work_);
    // Several missing levels under root_ check that the whole chain of folders is made on demand.
    cache_ = root_ + "/cache/not/yet/made";
    conf::Config().CacheDir = cache_;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::shared_ptr<task::TaskImage> image(const std::string& name, const std::string& bytes) {
    std::string p = work_ + "/" + name;
    t::WriteFile(p, bytes);
    return task::NewTaskImage(p, static_cast<std::int64_t>(bytes.size()));
  }
  std::string thumbFileOf(const task::TaskImage& im) { return cache_ + "/thumbnail/" + task::CacheName(im.Path); }
  static std::pair<std::string, util::Error> thumbnail(task::TaskImage& im) {
    std::scoped_lock lock(im);
    return im.ThumbnailImagePath();
  }

  std::string root_, work_, cache_;
};

TEST_F(ThumbnailCache, FirstCallWritesThePNGLaterCallsReturnTheRememberedPath) {
  auto im = image("wide.jpg", t::MakeJPEG({.width = 1000, .height = 500}));
  auto [path, err] = thumbnail(*im);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(path, thumbFileOf(*im));  // the missing cache directory was made on the way
  t::Decoded d = t::DecodePNG(t::ReadFile(path));
  ASSERT_TRUE(d.ok) << d.error;
  // The expected size fits the picture into 400 pixels on its longer side: 1000x500 becomes
  // 400x200.
  EXPECT_EQ(d.width, 400);
  EXPECT_EQ(d.height, 200);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set to 0 and put straight back.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // The second call does not look at the disk: a deleted file is not made again.
  fs::remove(path);
  auto [again, err2] = thumbnail(*im);
  EXPECT_FALSE(err2);
  EXPECT_EQ(again, path);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ThumbnailCache, PicturesThatCannotBeRenderedLeaveNoTraceAndAreTriedAgain) {
  // Each input is tried twice, so the second attempt must fail the same way as the first.
  auto gif = image("anim.gif", t::MakeGIF(50, 40));
  auto text = image("notes.png", "not a picture at all");
  for (auto* im : {gif.get(), text.get()}) {
    for (int i = 0; i < 2; ++i) {
      auto [path, err] = thumbnail(*im);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), "image: unknown format");
      EXPECT_EQ(path, "");
    }
  }
  // Rendering fails before any disk access, so not even the thumbnail folder appears.
  EXPECT_FALSE(fs::exists(cache_ + "/thumbnail"));

  // A failure is not remembered: once the file can be read, the thumbnail is made.
  t::WriteFile(text->Path, t::MakePNG({.width = 300, .height = 1200}));
  auto [path, err] = thumbnail(*text);
  ASSERT_FALSE(err) << err.message();
  t::Decoded d = t::DecodePNG(t::ReadFile(path));
  EXPECT_EQ(d.width, 100);
  EXPECT_EQ(d.height, 400);
}

TEST_F(ThumbnailCache, AFailedWriteIsReportedAndNotRemembered) {
  auto im = image("a.png", t::MakePNG({.width = 20, .height = 10}));
  fs::create_directories(cache_);
  // A plain file where the thumbnail folder belongs makes creating the directory fail.
  t::WriteFile(cache_ + "/thumbnail", "a file where the folder should be");
  auto [path, err] = thumbnail(*im);
  ASSERT_TRUE(err);
  EXPECT_EQ(path, "");

  fs::remove(cache_ + "/thumbnail");
  auto [later, err2] = thumbnail(*im);
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(later, thumbFileOf(*im));
}

TEST_F(ThumbnailCache, ANewRecordForTheSamePathRendersAgainOverTheOldFile) {
  auto first = image("p.png", t::MakePNG({.width = 1000, .height = 500}));
  auto [p1, e1] = thumbnail(*first);
  ASSERT_FALSE(e1);
  t::WriteFile(first->Path, t::MakePNG({.width = 500, .height = 1000, .seed = 7}));
  auto second = task::NewTaskImage(first->Path, 1);
  auto [p2, e2] = thumbnail(*second);
  ASSERT_FALSE(e2);
  // The cache file name depends only on the path, so the new record writes over the old file; the
  // 500x1000 picture yields 200x400.
  EXPECT_EQ(p2, p1);
  t::Decoded d = t::DecodePNG(t::ReadFile(p2));
  EXPECT_EQ(d.width, 200);
  EXPECT_EQ(d.height, 400);
}

TEST_F(ThumbnailCache, ACompressedImagesThumbnailShowsItsOriginal) {
  // A fake optimiser that answers with a much smaller picture of another shape.
  std::string tools = root_ + "/tools";
  fs::create_directories(tools);
  t::WriteFile(tools + "/small.jpg", t::MakeJPEG({.width = 16, .height = 16, .quality = 50}));
  // The script ignores its input and prints the 16x16 JPEG, so the compressed result differs in
  // shape from the original.
  t::WriteFile(tools + "/cjpeg-mod", "#!/bin/sh\ncat '" + tools + "/small.jpg'\n");
  ::chmod((tools + "/cjpeg-mod").c_str(), 0755);
  conf::Config().BinDir = tools;

  auto im = image("photo.jpg", t::MakeJPEG({.width = 800, .height = 1000}));
  ASSERT_FALSE(im->Compress());
  ASSERT_TRUE(im->Snapshot().isCompressed);
  auto [path, err] = thumbnail(*im);
  ASSERT_FALSE(err) << err.message();
  t::Decoded d = t::DecodePNG(t::ReadFile(path));
  // 800x1000 scales to 320x400, which matches the original rather than the square compressed
  // picture.
  EXPECT_EQ(d.width, 320);
  EXPECT_EQ(d.height, 400);

  // It stays right after a restore, and is not made again.
  ASSERT_FALSE(im->Restore());
  EXPECT_EQ(thumbnail(*im).first, path);
}

}  // namespace
