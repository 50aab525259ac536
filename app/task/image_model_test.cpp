/*
 * Tests for TaskImage: identifier allocation, CacheName, and Compress/Restore run either against
 * the tool chain in VESK_TOOLS_DIR or against shell scripts written into a temporary directory and
 * chosen through conf::Config().BinDir. The ImageTest fixture gives each test fresh cache, image
 * and tool directories, so backups land in the cache's "backup" folder under CacheName of the
 * image path. The scripts log their own names, which lets tests check which tools ran and in what
 * order. Tests then inspect the working file, the backup copy, the ".meta", ".pending" and
 * ".kept-" files beside it, the Snapshot state and the exact error messages.
 */
#include "app/task/image_model.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/cfg/cfg.hpp"
#include "app/task/backup_record.hpp"
#include "app/util/img/png_meta.hpp"
#include "app/util/img/test_images.hpp"

namespace {

namespace fs = std::filesystem;
namespace t = img::testing;

// Runs first in its process (ctest runs every case in a process of its own).
TEST(NewTaskImage, IdentifiersCountFromOneAndNeverRepeat) {
  // Ten records whose size is their index, so made[3] has path "/p/3" and size 3.
  std::vector<std::shared_ptr<task::TaskImage>> made;
  for (int i = 0; i < 10; ++i) made.push_back(task::NewTaskImage("/p/" + std::to_string(i), i));
  // The counter is process-wide, so the exact numbering is checked only when this case really got
  // "1" first; the other checks hold either way.
  if (made[0]->ID == "1") { EXPECT_EQ(made[9]->ID, "10"); }
  EXPECT_EQ(made[3]->Path, "/p/3");
  EXPECT_EQ(made[3]->OriginalSize, 3);
  EXPECT_FALSE(made[3]->Snapshot().isCompressed);

  // Four threads each take 500 identifiers at once; a set of 2000 distinct strings shows no
  // identifier was handed out twice under contention.
  std::vector<std::thread> threads;
  std::vector<std::vector<std::string>> ids(4);
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([&, k] {
      for (int i = 0; i < 500; ++i) ids[k].push_back(task::NewTaskImage("/x", 1)->ID);
    });
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (auto& v : ids) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 2000u);
}

// An empty path gives an empty name; two bytes ("ab") end in one "=" pad and three bytes ("abc")
// need none. The '-' and '_' in the expected outputs pin the URL-safe alphabet.
TEST(CacheName, UrlSafeBase64WithPadding) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/pics/a.png", "L3BpY3MvYS5wbmc="},
      {"C:\\pics\\~b.png", "QzpccGljc1x-Yi5wbmc="},
      {"", ""},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"\xff\xff\xfe", "___-"},
  };
  // Streaming the path names the failing case in the report.
  for (const Case& c : cases) EXPECT_EQ(task::CacheName(c.path), c.want) << c.path;
}

class ImageTest : public ::testing::Test {
 protected:
  // Every test starts with empty directories, the cache directory set to cache_ and the real tools
  // selected; tests that use scripts point BinDir at fake_ once the scripts are written.
  void SetUp() override {
    cache_ = t::TempDir("cache");
    work_ = t::TempDir("images");
    fake_ = t::TempDir("tools");
    conf::Config().CacheDir = cache_;
    conf::Config().BinDir = VESK_TOOLS_DIR;
  }
  // The global config is not reset here; the next SetUp overwrites both fields.
  void TearDown() override {
    for (const auto& d : {cache_, work_, fake_}) fs::remove_all(d);
  }

  // Registers a file the way an include would: its bytes are written first and the recorded size
  // is their length.
  std::shared_ptr<task::TaskImage> image(const std::string& name, const std::string& bytes) {
    std::string p = work_ + "/" + name;
    t::WriteFile(p, bytes);
    return task::NewTaskImage(p, static_cast<std::int64_t>(bytes.size()));
  }
  // Where Compress is expected to put the backup of this image's path.
  std::string backupOf(const task::TaskImage& im) { return cache_ + "/backup/" + task::CacheName(im.Path); }
  std::string read(const std::string& p) { return t::ReadFile(p); }

  // Fake tools: each appends its name to the run log, then does `action` with "$f" set to
  // the file it was given.
  std::string runLog() { return fake_ + "/runs"; }
  // Each script logs its name before doing anything, so a tool that then fails or exits early
  // still shows up in runs().
  void fakeTool(const std::string& name, const std::string& action) {
    std::string p = fake_ + "/" + name;
    // pngquant-mod takes the file first, the others last.
    std::string pick = name == "pngquant-mod" ? "f=\"$1\"" : "for f; do :; done";
    // The script is made executable with mode 0755 so it can be started from BinDir.
    t::WriteFile(p, "#!/bin/sh\necho " + name + " >> '" + runLog() + "'\n" + pick + "\n" + action + "\n");
    ::chmod(p.c_str(), 0755);
  }
  // Every tool cuts the file to its first 100 bytes (cjpeg-mod prints them).
  void shrinkingTools() {
    // Writing to "$f.t" and then renaming replaces the file in one step instead of truncating it
    // while head still reads it.
    const std::string cut = "head -c 100 \"$f\" > \"$f.t\" && mv \"$f.t\" \"$f\"";
    for (const char* n : {"advpng", "advdef", "pngquant-mod", "gifsicle"}) fakeTool(n, cut);
    fakeTool("cjpeg-mod", "head -c 100 \"$f\"");
    // Set only after all five scripts exist, so no real tool can be picked up by mistake.
    conf::Config().BinDir = fake_;
  }
  // If no tool ran, the log file is missing, the stream fails and the result is an empty vector.
  std::vector<std::string> runs() {
    std::ifstream in(runLog());
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::string cache_, work_, fake_;
};

// Keeps the log output of a failing call out of the test report; the returned message is empty
// when the call succeeded, which several tests rely on.
std::string quietly(const std::function<util::Error()>& f) {
  testing::internal::CaptureStderr();
  util::Error e = f();
  testing::internal::GetCapturedStderr();
  return e.message();
}

// Each real format, including files whose extension names the other format, goes through a full
// compression; the content decides the chain and the result must be smaller and still decodable.
TEST_F(ImageTest, RealChainsCompressRestoreAndCompressAgain) {
  struct Case {
    std::string name, file, format;
  } cases[] = {
      {"png, no colour chunk", t::MakePNG({.width = 320, .height = 240}), "png"},
      {"png with sRGB", t::MakePNG({.width = 320, .height = 240, .colour = t::PngColour::SRGB}), "png"},
      {"png with gAMA", t::MakePNG({.width = 320, .height = 240, .colour = t::PngColour::Gamma}), "png"},
      {"png with iCCP", t::MakePNG({.width = 320, .height = 240, .colour = t::PngColour::ICC}), "png"},
      {"png with alpha", t::MakePNG({.width = 320, .height = 240, .alpha = true}), "png"},
      {"jpeg", t::MakeJPEG({.width = 480, .height = 360, .exifOrientation = 3}), "jpg"},
      {"gif", t::MakeGIF(320, 240), "gif"},
      {"png named .jpg", t::MakePNG({}), "png"},
      {"jpeg named .png", t::MakeJPEG({}), "jpg"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two mismatch cases take the wrong extension from their name; every other case uses its
    // own format as extension.
    std::string ext = c.name.find("named .jpg") != std::string::npos   ? ".jpg"
                      : c.name.find("named .png") != std::string::npos ? ".png"
                                                                       : "." + c.format;
    auto im = image("photo " + std::to_string(n++) + ext, c.file);
    // The streamed message is evaluated only when the assertion fails, and then a second Compress
    // call, run quietly, supplies the error text.
    ASSERT_FALSE(im->Compress()) << quietly([&] { return im->Compress(); });

    // The accessors below require the image's lock. Snapshot is still callable while it is held,
    // because it takes only the separate state lock.
    std::scoped_lock lk(*im);
    const std::string out = read(im->Path);
    EXPECT_TRUE(im->IsCompressed());
    EXPECT_EQ(im->CompressedSize(), static_cast<std::int64_t>(out.size()));
    EXPECT_LT(out.size(), c.file.size());
    EXPECT_EQ(im->Snapshot().isCompressed, true);
    EXPECT_EQ(im->Snapshot().compressedSize, im->CompressedSize());
    EXPECT_EQ(im->CompressedImagePath(), im->Path);
    EXPECT_EQ(im->OriginalImagePath(), backupOf(*im));
    // The backup must be byte-for-byte the file as registered.
    EXPECT_TRUE(read(backupOf(*im)) == c.file) << "the backup is the original";
    if (c.format == "png") { EXPECT_TRUE(t::DecodePNG(out).ok); }
    if (c.format == "gif") { EXPECT_TRUE(t::LooksLikeGIF(out)); }
    if (c.format == "jpg") {
      t::Decoded d = t::DecodeJPEG(out);
      EXPECT_TRUE(d.ok) << d.error;
      // The chain must keep the EXIF orientation tag, here 3.
      if (c.name == "jpeg") { EXPECT_EQ(t::ExifOrientation(d.exif), 3); }
    }
    // Informational output of the size ratio; it asserts nothing.
    std::printf("[ratio] %-22s %8zu -> %7zu bytes  %5.1f%%\n", c.name.c_str(), c.file.size(), out.size(),
                100.0 * static_cast<double>(out.size()) / static_cast<double>(c.file.size()));
  }
}

// The colour chunks of a PNG file (type and data), in file order, and whether they all come
// before the palette and the pixel data.
struct ColourChunks {
  // Pairs of chunk type and chunk data, kept in file order.
  std::vector<std::pair<std::string, std::string>> chunks;
  bool beforePixels = true;
};
// Walks the chunks after the 8-byte PNG signature; a parse error is reported and ends the walk, so
// a damaged file yields the chunks read so far.
ColourChunks colourChunksOf(const std::string& png) {
  ColourChunks out;
  bool pixels = false;
  std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
  for (std::size_t off = 8; off < png.size();) {
    auto [c, err] = img::ParsePNGChunk(b.subspan(off));
    EXPECT_FALSE(err) << "chunk at " << off;
    if (err) break;
    EXPECT_TRUE(c.IsValid()) << c.TypeName();
    std::string type = c.TypeName();
    auto d = c.Data();
    // Once a PLTE or IDAT chunk has been seen, any later colour chunk clears beforePixels.
    if (type == "PLTE" || type == "IDAT") pixels = true;
    if (type == "cHRM" || type == "gAMA" || type == "iCCP" || type == "sRGB") {
      out.chunks.emplace_back(type, std::string(d.begin(), d.end()));
      if (pixels) out.beforePixels = false;
    }
    // Each chunk takes its data plus 12 bytes of length, type and CRC fields; a 13-byte chunk
    // advances the offset by 25.
    off += d.size() + 12;
  }
  return out;
}

// The whole PNG chain with the colour-keeping optimisers: the colour chunks of the original
// are in the compressed file, unchanged and in front of the pixel data.
TEST_F(ImageTest, RealPNGChainKeepsTheColourChunks) {
  struct Case {
    std::string name, file;
  } cases[] = {
      {"iCCP", t::MakePNG({.width = 320, .height = 240, .colour = t::PngColour::ICC})},
      {"iCCP with alpha", t::MakePNG({.width = 320, .height = 240, .alpha = true, .colour = t::PngColour::ICC})},
      {"gAMA", t::MakePNG({.width = 320, .height = 240, .colour = t::PngColour::Gamma})},
      {"sRGB", t::MakePNG({.width = 320, .height = 240, .colour = t::PngColour::SRGB})},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto im = image("colour " + std::to_string(n++) + ".png", c.file);
    ASSERT_FALSE(im->Compress()) << quietly([&] { return im->Compress(); });
    const std::string out = read(im->Path);
    EXPECT_LT(out.size(), c.file.size());
    EXPECT_TRUE(t::DecodePNG(out).ok);
    ColourChunks want = colourChunksOf(c.file), got = colourChunksOf(out);
    // Each sample holds exactly one colour chunk, so the comparison below proves the chunk was
    // neither dropped, duplicated nor altered.
    ASSERT_EQ(want.chunks.size(), 1u);
    EXPECT_TRUE(got.chunks == want.chunks);
    EXPECT_TRUE(got.beforePixels);
    std::printf("[colour] %-16s %8zu -> %7zu bytes, %s kept\n", c.name.c_str(), c.file.size(), out.size(),
                got.chunks.empty() ? "none" : got.chunks[0].first.c_str());
  }
}

// A full cycle: compress, restore, then compress again from the restored file.
TEST_F(ImageTest, RestorePutsTheOriginalBackAndCompressingAgainWorks) {
  const std::string original = t::MakePNG({});
  auto im = image("a.png", original);
  ASSERT_FALSE(im->Compress());
  // A second Compress on a compressed image is refused with this message and changes nothing.
  EXPECT_EQ(im->Compress().message(), "already compressed");
  ::chmod(im->Path.c_str(), 0640);  // the restore keeps the file's permission bits

  ASSERT_FALSE(im->Restore());
  EXPECT_TRUE(read(im->Path) == original);
  struct stat st {};
  ASSERT_EQ(::stat(im->Path.c_str(), &st), 0);
  // Only the permission bits (07777) are compared, not the file type bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  {
    std::scoped_lock lk(*im);
    EXPECT_FALSE(im->IsCompressed());
    EXPECT_EQ(im->CompressedSize(), 0);
    EXPECT_EQ(im->OriginalImagePath(), im->Path);
    EXPECT_EQ(im->CompressedImagePath(), "");
  }
  // Restore copies the original back but leaves the backup file in the cache.
  EXPECT_TRUE(fs::exists(backupOf(*im)));
  EXPECT_EQ(im->Restore().message(), "not compressed");

  ASSERT_FALSE(im->Compress());
  // Compressing again must not overwrite the backup with anything but the original.
  EXPECT_TRUE(read(backupOf(*im)) == original);
  EXPECT_TRUE(im->Snapshot().isCompressed);
}

// Every script cuts its file to 100 bytes, so only the tool list differs. A PNG with no colour
// chunk goes to pngquant-mod then advpng, any sRGB, gAMA or iCCP chunk swaps advpng for advdef,
// and the extension plays no part.
TEST_F(ImageTest, TheChainFollowsTheContent) {
  shrinkingTools();
  struct Case {
    std::string name, file;
    std::vector<std::string> tools;
  } cases[] = {
      {"plain.png", t::MakePNG({}), {"pngquant-mod", "advpng"}},
      {"srgb.png", t::MakePNG({.colour = t::PngColour::SRGB}), {"pngquant-mod", "advdef"}},
      {"gama.png", t::MakePNG({.colour = t::PngColour::Gamma}), {"pngquant-mod", "advdef"}},
      {"iccp.png", t::MakePNG({.colour = t::PngColour::ICC}), {"pngquant-mod", "advdef"}},
      {"png.jpg", t::MakePNG({}), {"pngquant-mod", "advpng"}},
      {"jpeg.png", t::MakeJPEG({}), {"cjpeg-mod"}},
      {"anim.gif", t::MakeGIF(40, 30), {"gifsicle"}},
  };
  for (const Case& c : cases) {
    // Clears the log so each case sees only its own runs.
    fs::remove(runLog());
    auto im = image(c.name, c.file);
    EXPECT_FALSE(im->Compress()) << c.name;
    EXPECT_EQ(runs(), c.tools) << c.name;
    EXPECT_EQ(im->Snapshot().compressedSize, 100) << c.name;
  }
}

// Content that is not PNG, JPEG or GIF is refused before any tool runs. A recognised other format
// is named in the message, while empty, text or missing files give an empty format name.
TEST_F(ImageTest, UnsupportedContentIsRefusedUntouched) {
  shrinkingTools();
  struct Case {
    std::string name, file, want;
  } cases[] = {
      {"bitmap.png", t::MakeBMP(8, 8), "not supported format: bmp"},
      {"empty.jpg", "", "not supported format: "},
      {"text.gif", "just some text", "not supported format: "},
  };
  for (const Case& c : cases) {
    auto im = image(c.name, c.file);
    EXPECT_EQ(quietly([&] { return im->Compress(); }), c.want) << c.name;
    EXPECT_TRUE(read(im->Path) == c.file) << c.name;
  }
  auto missing = task::NewTaskImage(work_ + "/gone.png", 10);
  EXPECT_EQ(quietly([&] { return missing->Compress(); }), "not supported format: ");
  EXPECT_TRUE(runs().empty());
  // No backup folder exists afterwards, so the format check comes before the backup step.
  EXPECT_FALSE(fs::exists(cache_ + "/backup")) << "no backup is made";
}

TEST_F(ImageTest, ResultsNotSmallerLeaveTheOriginalInPlace) {
  // A tool that rewrites the file with other bytes of exactly the same size.
  fakeTool("gifsicle", "tr 'A-Za-z' 'B-ZAb-za' < \"$f\" > \"$f.t\" && mv \"$f.t\" \"$f\"");
  conf::Config().BinDir = fake_;
  const std::string gif = t::MakeGIF(30, 20);
  auto same = image("same.gif", gif);
  // An equal size counts as not smaller and yields "COMPRESS_LARGER"; the original bytes are put
  // back.
  EXPECT_EQ(same->Compress().message(), "COMPRESS_LARGER");
  EXPECT_TRUE(read(same->Path) == gif);
  EXPECT_FALSE(same->Snapshot().isCompressed);
  // After such a refusal the snapshot reports the file's current size as the compressed size while
  // the image stays uncompressed.
  EXPECT_EQ(same->Snapshot().compressedSize, static_cast<std::int64_t>(gif.size()));

  // The real chain on files it made itself cannot do better a second time.
  conf::Config().BinDir = VESK_TOOLS_DIR;
  for (const auto& [name, file] : {std::pair{"tiny.png", t::MakePNG({.width = 2, .height = 2})},
                                   std::pair{"tiny.gif", t::MakeGIF(2, 2)}}) {
    auto first = image(std::string("first-") + name, file);
    util::Error e = first->Compress();  // smaller, or already as small as the chain makes it
    // A tiny sample may already be as small as the chain can make it, so either outcome of the
    // first run is accepted.
    ASSERT_TRUE(!e || e.message() == "COMPRESS_LARGER") << name << ": " << e.message();
    const std::string optimal = read(first->Path);
    auto again = image(name, optimal);
    EXPECT_EQ(again->Compress().message(), "COMPRESS_LARGER") << name;
    EXPECT_TRUE(read(again->Path) == optimal) << name;
    // A backup is still written before the tools run, even when their result is then discarded.
    EXPECT_TRUE(read(backupOf(*again)) == optimal) << name;
  }
}

// Three ways a chain can fail. A nonzero exit gives "exit status N". Any stderr output counts as
// failure, with that output as the message. A missing tool gives the start error and ends the
// chain. In every case the spoiled file is replaced by the original.
TEST_F(ImageTest, ToolFailuresPutTheOriginalBack) {
  const std::string spoil = "printf 'spoiled' > \"$f\"";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> tools;  // name, action
    std::string want;
    std::vector<std::string> ran;
  } cases[] = {
      {"first tool fails after writing", {{"pngquant-mod", spoil + "; echo bad >&2; exit 3"}}, "exit status 3",
       {"pngquant-mod"}},
      {"second tool warns",
       {{"pngquant-mod", spoil}, {"advpng", "echo 'warning: odd' >&2"}},
       "warning: odd\n",
       {"pngquant-mod", "advpng"}},
      {"second tool missing", {{"pngquant-mod", spoil}}, "start " + fake_ + "/advpng: No such file or directory",
       {"pngquant-mod"}},
  };
  conf::Config().BinDir = fake_;
  for (const Case& c : cases) {
    // Rebuilding the directory also drops the previous case's scripts and run log.
    fs::remove_all(fake_);
    fs::create_directories(fake_);
    for (const auto& [name, action] : c.tools) fakeTool(name, action);
    const std::string original = t::MakePNG({});
    auto im = image("f.png", original);
    EXPECT_EQ(quietly([&] { return im->Compress(); }), c.want) << c.name;
    EXPECT_EQ(runs(), c.ran) << c.name;
    EXPECT_TRUE(read(im->Path) == original) << c.name;
    EXPECT_FALSE(im->Snapshot().isCompressed) << c.name;
  }
}

// This one gifsicle warning on stderr is tolerated: the 50-byte result is accepted and the image
// counts as compressed.
TEST_F(ImageTest, TooManyColorsIsNotAFailure) {
  fakeTool("gifsicle", "head -c 50 \"$f\" > \"$f.t\" && mv \"$f.t\" \"$f\"; echo 'gifsicle: warning: too many colors' >&2");
  conf::Config().BinDir = fake_;
  auto im = image("c.gif", t::MakeGIF(40, 40));
  EXPECT_FALSE(quietly([&] { return im->Compress(); }).size());
  EXPECT_TRUE(im->Snapshot().isCompressed);
  EXPECT_EQ(im->Snapshot().compressedSize, 50);
}

TEST_F(ImageTest, NoBackupNoCompression) {
  shrinkingTools();
  // A regular file where the backup folder must go makes the backup impossible.
  t::WriteFile(cache_ + "/backup", "a file where the backup folder should be");
  const std::string original = t::MakePNG({});
  auto im = image("b.png", original);
  // Compress fails before any tool runs, and the original stays untouched.
  EXPECT_NE(quietly([&] { return im->Compress(); }), "");
  EXPECT_TRUE(runs().empty()) << "no tool ran";
  EXPECT_TRUE(read(im->Path) == original);
  EXPECT_FALSE(im->Snapshot().isCompressed);
}

// The script spoils the file, moves the backup out of reach and exits 1, so the copy back after
// the failure cannot happen.
TEST_F(ImageTest, AFailedCopyBackNeverLetsABackupReplaceTheOriginal) {
  // The tool spoils the file, hides the backup so the copy back fails, and fails.
  const std::string original = t::MakePNG({});
  auto im = image("c.png", original);
  const std::string backup = backupOf(*im);
  fakeTool("pngquant-mod", "printf spoiled > \"$f\"; mv '" + backup + "' '" + backup + ".away'; exit 1");
  conf::Config().BinDir = fake_;
  EXPECT_EQ(quietly([&] { return im->Compress(); }), "exit status 1");
  // With no backup to copy from, the spoiled bytes stay in place.
  EXPECT_TRUE(read(im->Path) == "spoiled");

  // While the backup is unreachable nothing more happens, from this record or a new one.
  auto other = task::NewTaskImage(im->Path, im->OriginalSize);
  // A new record of the same path also refuses to work while the backup is missing, and no further
  // tool run is logged.
  EXPECT_NE(quietly([&] { return other->Compress(); }), "");
  EXPECT_TRUE(read(im->Path) == "spoiled");
  EXPECT_EQ(runs().size(), 1u);

  // Once it is back, the original is put in place before anything is backed up again.
  fs::rename(backup + ".away", backup);
  shrinkingTools();
  // Before taking a new backup, this run puts the original back from the old one, so the backup
  // still holds the original instead of the spoiled file.
  EXPECT_FALSE(quietly([&] { return other->Compress(); }).size());
  EXPECT_TRUE(read(backup) == original);
  EXPECT_TRUE(other->Snapshot().isCompressed);
  ASSERT_FALSE(other->Restore());
  EXPECT_TRUE(read(im->Path) == original);
}

// The script copies the ".pending" run record while the run is in progress, so the loop can
// rebuild the state a kill leaves behind.
TEST_F(ImageTest, ARunCutOffByACrashNeverCostsTheOriginal) {
  // While the optimiser runs, the disk holds the backup copy and a record of the run in
  // progress; the tool saves that record so the test can rebuild the state a kill leaves.
  const std::string original = t::MakePNG({.width = 200, .height = 150});
  auto im = image("k.png", original);
  const std::string backup = backupOf(*im);
  const std::string saved = fake_ + "/pending.saved";
  fakeTool("pngquant-mod", "printf half-done > \"$f\"; cp '" + backup + ".pending' '" + saved + "'; exit 1");
  conf::Config().BinDir = fake_;
  EXPECT_EQ(quietly([&] { return im->Compress(); }), "exit status 1");
  // A run that ends normally, even a failed one, removes its pending record.
  EXPECT_FALSE(fs::exists(backup + ".pending"));  // settled: the original is back
  ASSERT_TRUE(fs::exists(saved));

  struct Case {
    const char* name;
    std::function<void()> damage;  // what else the crash left behind
    bool backupTrusted;
  };
  const Case cases[] = {
      {"cut off mid-chain", [] {}, true},
      {"record damaged", [&] { t::WriteFile(backup + ".pending", "garbage\n"); }, false},
  };
  // Each case rebuilds the crash state: the half-done file, the saved pending record and the
  // backup holding the original.
  for (const Case& c : cases) {
    t::WriteFile(im->Path, "half-done");
    fs::copy_file(saved, backup + ".pending", fs::copy_options::overwrite_existing);
    t::WriteFile(backup, original);
    c.damage();
    // After a restart the path is included again: a new record, and no memory of the run.
    // It takes its size from the file as it found it, the half-done one.
    auto again = task::NewTaskImage(im->Path, static_cast<std::int64_t>(fs::file_size(im->Path)));
    shrinkingTools();
    std::string err = quietly([&] { return again->Compress(); });
    EXPECT_FALSE(fs::exists(backup + ".pending")) << c.name;
    if (c.backupTrusted) {
      // The original went back first; measured against the size found at the include, the
      // result is larger, so the original stays in place.
      EXPECT_EQ(err, "COMPRESS_LARGER") << c.name;
      EXPECT_TRUE(read(backup) == original) << c.name;
      EXPECT_TRUE(read(im->Path) == original) << c.name;
    } else {
      // Nothing says which copy is the original: the old backup copy is kept aside.
      bool kept = false;
      // With the record unreadable, the old backup is kept aside under a ".kept-" name rather than
      // trusted or deleted.
      for (auto& e : fs::directory_iterator(cache_ + "/backup"))
        if (e.path().string().find(".kept-") != std::string::npos && read(e.path()) == original) kept = true;
      EXPECT_TRUE(kept) << c.name;
    }
    conf::Config().BinDir = fake_;
  }
}

// With the backup moved away, Restore fails and the image stays compressed: the file keeps its
// compressed bytes and Compress is still refused.
TEST_F(ImageTest, AFailedRestoreKeepsTheImageCompressed) {
  shrinkingTools();
  const std::string original = t::MakeJPEG({});
  auto im = image("r.jpg", original);
  ASSERT_FALSE(im->Compress());
  const std::string compressed = read(im->Path);
  fs::rename(backupOf(*im), backupOf(*im) + ".away");
  EXPECT_NE(im->Restore().message(), "");
  EXPECT_TRUE(im->Snapshot().isCompressed);
  EXPECT_TRUE(read(im->Path) == compressed);
  EXPECT_EQ(im->Compress().message(), "already compressed");

  fs::rename(backupOf(*im) + ".away", backupOf(*im));
  ASSERT_FALSE(im->Restore());
  EXPECT_TRUE(read(im->Path) == original);
}

// A relative path beginning with a dash and holding a space is compressed from another working
// directory by the real tools.
TEST_F(ImageTest, RelativePathsReachTheToolsAbsolute) {
  const std::string cwd = fs::current_path();
  fs::current_path(work_);
  const std::string original = t::MakePNG({});
  t::WriteFile("-dash name.png", original);
  auto im = task::NewTaskImage("-dash name.png", static_cast<std::int64_t>(original.size()));
  util::Error e = im->Compress();  // the real tools, run in the tool directory
  // The working directory is restored before any assertion can return early from the test.
  fs::current_path(cwd);
  ASSERT_FALSE(e) << e.message();
  // The record keeps the path as given; only the tools see it made absolute, and CacheName is
  // taken from the relative string.
  EXPECT_EQ(im->Path, "-dash name.png");
  EXPECT_TRUE(read(cache_ + "/backup/" + task::CacheName("-dash name.png")) == original);
  EXPECT_TRUE(t::DecodePNG(read(work_ + "/-dash name.png")).ok);
}

TEST_F(ImageTest, TwoRecordsOfOneFileNeverWorkAtOnce) {
  // The tool notes any overlap with another run on the same file, and holds the first run
  // until the test lets it go.
  const std::string busy = fake_ + "/busy", go = fake_ + "/go";
  // The script logs OVERLAP if another run's busy marker exists, then holds its own marker until
  // the go file appears.
  fakeTool("gifsicle", "[ -e '" + busy + "' ] && echo OVERLAP >> '" + runLog() + "'\ntouch '" + busy +
                           "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.01; done\nrm -f '" + busy +
                           "'\nhead -c 60 \"$f\" > \"$f.t\" && mv \"$f.t\" \"$f\"");
  conf::Config().BinDir = fake_;
  const std::string original = t::MakeGIF(50, 50);
  auto first = image("same.gif", original);
  auto second = task::NewTaskImage(first->Path, first->OriginalSize);

  util::Error e1, e2;
  std::thread a([&] { e1 = first->Compress(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits up to 30 seconds for the first run to be inside the tool before starting the second.
  while (!fs::exists(busy) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(busy));
  std::thread b([&] { e2 = second->Compress(); });
  // Releases the first run; the second record must wait for it rather than run the tool as well.
  t::WriteFile(go, "");
  a.join();
  b.join();
  EXPECT_FALSE(e1) << e1.message();
  EXPECT_FALSE(e2) << e2.message();
  // The second found the first one's result and kept the original: one run in all.
  EXPECT_EQ(runs(), std::vector<std::string>{"gifsicle"});
  EXPECT_TRUE(first->Snapshot().isCompressed);
  EXPECT_TRUE(second->Snapshot().isCompressed);
  EXPECT_TRUE(read(backupOf(*first)) == original);
}

// A compressed file registered again under a new record is recognised from its backup record: no
// tool runs, the image counts as compressed and the backup keeps the first original.
TEST_F(ImageTest, AReRegisteredCompressedFileKeepsItsOriginal) {
  struct Case {
    std::string name, file;
  } cases[] = {
      {"p.png", t::MakePNG({})},
      {"j.jpg", t::MakeJPEG({})},
      {"g.gif", t::MakeGIF(120, 90)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf::Config().BinDir = VESK_TOOLS_DIR;
    auto first = image(c.name, c.file);
    ASSERT_FALSE(first->Compress());
    const std::string path = first->Path, backup = backupOf(*first), compressed = read(path);
    // Dropping the last holder destroys the record, so the next one shares no memory with it.
    first.reset();  // removed from the registry, or the server restarted

    // The same path registered again, with the size it has now; the tools must not run.
    fs::remove(runLog());
    // These scripts would spoil the file if run, and runs() must stay empty.
    fakeTool("pngquant-mod", "printf spoiled > \"$f\"");
    fakeTool("cjpeg-mod", "printf '\\377\\330spoiled'");
    fakeTool("gifsicle", "printf spoiled > \"$f\"");
    conf::Config().BinDir = fake_;
    auto again = task::NewTaskImage(path, static_cast<std::int64_t>(compressed.size()));
    ASSERT_FALSE(again->Compress());
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(read(backup) == c.file) << "the backup still holds the first original";
    EXPECT_TRUE(read(path) == compressed);
    EXPECT_TRUE(again->Snapshot().isCompressed);
    EXPECT_EQ(again->Snapshot().compressedSize, static_cast<std::int64_t>(compressed.size()));
    {
      std::scoped_lock lk(*again);
      EXPECT_EQ(again->OriginalImagePath(), backup);
    }
    EXPECT_EQ(again->Compress().message(), "already compressed");

    ASSERT_FALSE(again->Restore());
    EXPECT_TRUE(read(path) == c.file);
    // Restore removes the backup record along with putting the original back.
    EXPECT_FALSE(fs::exists(backup + ".meta"));

    // Restored, the file is an original again and a new record compresses it anew.
    conf::Config().BinDir = VESK_TOOLS_DIR;
    // Registered with the original size, the restored file is compressed again by the real tools.
    auto third = task::NewTaskImage(path, static_cast<std::int64_t>(c.file.size()));
    ASSERT_FALSE(third->Compress());
    EXPECT_TRUE(read(backup) == c.file);
  }
}

// When the file is edited after compression, the next record treats the edited bytes as the
// original and backs them up anew.
TEST_F(ImageTest, AFileChangedInBetweenIsANewOriginal) {
  auto first = image("edit.png", t::MakePNG({.seed = 1}));
  ASSERT_FALSE(first->Compress());
  first.reset();
  const std::string edited = t::MakePNG({.seed = 2});
  t::WriteFile(work_ + "/edit.png", edited);
  auto again = task::NewTaskImage(work_ + "/edit.png", static_cast<std::int64_t>(edited.size()));
  ASSERT_FALSE(again->Compress());
  EXPECT_TRUE(read(backupOf(*again)) == edited);
  EXPECT_LT(read(again->Path).size(), edited.size());
}

TEST_F(ImageTest, UntrustedRecordsAreIgnoredAndLoseNothing) {
  // Halves the file, so the chain's result is always smaller.
  const std::string half = "head -c $(( $(wc -c < \"$f\") / 2 )) \"$f\" > \"$f.t\" && mv \"$f.t\" \"$f\"";
  fakeTool("pngquant-mod", half);
  fakeTool("advpng", "true");
  conf::Config().BinDir = fake_;
  auto flipByte = [](const std::string& f) {
    std::string b = t::ReadFile(f);
    // Flips the lowest bit of the middle byte, keeping the size and changing the content.
    b[b.size() / 2] ^= 1;
    t::WriteFile(f, b);
  };
  // Each case damages the record or the backup after a successful compression; the next record
  // must warn "not trusted", run the whole chain on the file as found and set the old backup
  // aside.
  struct Case {
    std::string name;
    std::function<void(const std::string& record, const std::string& backup)> spoil;
  } cases[] = {
      {"truncated record", [](auto& r, auto&) { t::WriteFile(r, t::ReadFile(r).substr(0, 40)); }},
      {"garbage record", [](auto& r, auto&) { t::WriteFile(r, "\x01\x02 not a record\n"); }},
      {"empty record", [](auto& r, auto&) { t::WriteFile(r, ""); }},
      {"foreign record",
       [&](auto& r, auto&) {
         std::string text = t::ReadFile(r);
         size_t at = text.find("name ") + 5;
         // Swaps the name's first letter between A and B, so it always differs from the real name.
         text[at] = text[at] == 'A' ? 'B' : 'A';
         t::WriteFile(r, text);
       }},
      {"backup changed", [&](auto&, auto& b) { flipByte(b); }},
      {"backup cut short", [](auto&, auto& b) { t::WriteFile(b, t::ReadFile(b).substr(0, 100)); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string original = t::MakePNG({});
    auto first = image("u" + std::to_string(n++) + ".png", original);
    ASSERT_FALSE(first->Compress());
    const std::string backup = backupOf(*first), record = backup + ".meta";
    c.spoil(record, backup);
    const std::string backupBefore = read(backup), fileBefore = read(first->Path);
    first.reset();

    fs::remove(runLog());
    // n was already incremented for this case, so n - 1 rebuilds its file name.
    auto again = task::NewTaskImage(work_ + "/u" + std::to_string(n - 1) + ".png",
                                    static_cast<std::int64_t>(fileBefore.size()));
    testing::internal::CaptureStderr();
    util::Error e = again->Compress();
    std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(e) << e.message();
    EXPECT_NE(logged.find("WARN TaskImage"), std::string::npos) << logged;
    EXPECT_NE(logged.find("not trusted"), std::string::npos) << logged;
    EXPECT_EQ(runs(), (std::vector<std::string>{"pngquant-mod", "advpng"})) << "treated as a new original";
    EXPECT_TRUE(read(backup) == fileBefore);
    // The earlier backup copy is still there, under a name of its own.
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(cache_ + "/backup"))
      if (entry.path().string().rfind(backup + ".kept-", 0) == 0 && read(entry.path()) == backupBefore) kept = true;
    EXPECT_TRUE(kept);
  }
}

// A record is written only after a successful compression: a not-smaller result or a tool failure
// leaves none, and Restore deletes it.
TEST_F(ImageTest, OnlyASuccessLeavesARecordAndRestoreDropsIt) {
  conf::Config().BinDir = fake_;
  const std::string original = t::MakePNG({});
  auto im = image("m.png", original);
  const std::string record = backupOf(*im) + ".meta";

  fakeTool("pngquant-mod", "true");  // nothing gained
  fakeTool("advpng", "true");
  EXPECT_EQ(im->Compress().message(), "COMPRESS_LARGER");
  EXPECT_FALSE(fs::exists(record));

  fakeTool("pngquant-mod", "exit 4");
  EXPECT_EQ(quietly([&] { return im->Compress(); }), "exit status 4");
  EXPECT_FALSE(fs::exists(record));

  // A record that cannot be written undoes the compression.
  fakeTool("pngquant-mod", "mkdir '" + record + "'; head -c 100 \"$f\" > \"$f.t\" && mv \"$f.t\" \"$f\"");
  EXPECT_NE(quietly([&] { return im->Compress(); }), "");
  // The failed record write undoes the compression, so the original is back and the image is
  // uncompressed.
  EXPECT_TRUE(read(im->Path) == original);
  EXPECT_FALSE(im->Snapshot().isCompressed);
  fs::remove(record);

  shrinkingTools();
  ASSERT_FALSE(im->Compress());
  std::string why;
  // After a success, the record names the cache entry and holds the sizes and SHA-256 digests of
  // both the backup and the compressed file.
  auto rec = task::ParseBackupRecord(read(record), &why);
  ASSERT_TRUE(rec) << why;
  EXPECT_EQ(rec->name, task::CacheName(im->Path));
  EXPECT_EQ(rec->originalSize, static_cast<std::int64_t>(original.size()));
  // The backup is the untouched original, so both sizes equal the original length; compressedSize
  // is the scripts' 100 bytes.
  EXPECT_EQ(rec->backupSize, static_cast<std::int64_t>(original.size()));
  EXPECT_EQ(rec->backupSHA256, task::DigestFile(backupOf(*im)).first.sha256);
  EXPECT_EQ(rec->compressedSize, 100);
  EXPECT_EQ(rec->compressedSHA256, task::DigestFile(im->Path).first.sha256);

  ASSERT_FALSE(im->Restore());
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
