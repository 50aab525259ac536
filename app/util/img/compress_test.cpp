/*
 * Tests execute and the optimisers in two ways. FakeTools points the tool directory at shell
 * scripts to force exit codes, warnings, large output and odd arguments. RealTools runs the
 * build's real tools on images made by the test helpers and decodes the results to check sizes,
 * formats and kept metadata.
 */
#include "app/util/img/compress.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/cfg/cfg.hpp"
#include "app/util/img/format.hpp"
#include "app/util/img/test_images.hpp"

namespace {

namespace fs = std::filesystem;
namespace t = img::testing;

std::string text(const img::Bytes& b) { return std::string(b.begin(), b.end()); }

// A tool directory of shell scripts, for the failures real tools do not give on demand.
class FakeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test reassigns the global BinDir, which execute reads on every call.
    dir_ = t::TempDir("faketools");
    work_ = t::TempDir("work");
    conf::Config().BinDir = dir_;
  }
  void TearDown() override {
    fs::remove_all(dir_);
    fs::remove_all(work_);
  }
  void tool(const std::string& name, const std::string& body) {
    std::string p = dir_ + "/" + name;
    t::WriteFile(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }
  // A script that writes its working directory and arguments, one a line, to `log`.
  std::string recorder(const std::string& log) {
    // The first line is pwd, written with > so each run starts a fresh log, then one line per
    // argument, then whatever arrives on standard input.
    return "pwd > '" + log + "'\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log + "'; done\ncat >> '" + log + "'";
  }
  std::vector<std::string> lines(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::string dir_, work_;
};

TEST_F(FakeTools, ExitStatusAndStandardErrorDecideTheOutcome) {
  tool("ok", "printf hi");
  tool("fails", "echo boom >&2; printf partial; exit 3");
  tool("warns", "printf AB; printf 'warning: odd\\n' >&2");
  // Covers four outcomes. A clean run succeeds, and a non-zero exit sends its standard error only
  // to the log. Status 0 with standard error makes that text both error and bytes, while "AB" is
  // logged as [65 66]. A missing program logs empty text with its start error.
  struct Case {
    std::string name, wantErr, wantBytes, wantLog;
  } cases[] = {
      {"ok", "", "hi", ""},
      {"fails", "exit status 3", "", "[CMD] " + dir_ + "/fails : boom\n"},
      {"warns", "warning: odd\n", "warning: odd\n", "[TOOL] Err " + dir_ + "/warns : [65 66]"},
      {"missing", "start " + dir_ + "/missing: No such file or directory", "", "[CMD] " + dir_ + "/missing : \n"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    auto [bytes, err] = img::execute(c.name, {});
    std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.message(), c.wantErr) << c.name;
    EXPECT_EQ(text(bytes), c.wantBytes) << c.name;
    if (c.wantLog.empty()) {
      EXPECT_EQ(logged, "") << c.name;
    } else {
      EXPECT_NE(logged.find(c.wantLog), std::string::npos) << c.name << ": " << logged;
      // The logger's name "img" must appear somewhere in the captured text.
      EXPECT_NE(logged.find("img"), std::string::npos) << logged;
    }
  }
}

TEST_F(FakeTools, LargeOutputOnBothStreamsDoesNotBlock) {
  // 1 MiB on standard error first, then 1 MiB on standard output: reading one stream to its
  // end before the other would leave both processes waiting for ever.
  tool("chatty", "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o");
  testing::internal::CaptureStderr();
  auto [bytes, err] = img::execute("chatty", {});
  testing::internal::GetCapturedStderr();
  // The script ends with status 0 but wrote to standard error, so its 1 MiB of e's comes back as
  // both the error text and the returned bytes, while the o's are read and dropped.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().size(), 1048576u);
  EXPECT_EQ(bytes.size(), 1048576u);
}

TEST_F(FakeTools, ArgumentsStayWholeAndToolsRunInTheToolDirectory) {
  const std::string log = work_ + "/argv";
  tool("echoargs", recorder(log));
  // Spaces, quotes, a leading dash, a command substitution, a separator, a wildcard and an empty
  // string must each arrive as one unchanged argument.
  std::vector<std::string> args = {"a b", "it's", "\"q\"", "-rf", "$(touch " + work_ + "/pwned)", "x;y", "*", ""};
  auto [bytes, err] = img::execute("echoargs", args);
  ASSERT_FALSE(err) << err.message();
  // The script's pwd must name the tool directory, in canonical form.
  std::vector<std::string> want = {fs::canonical(dir_).string()};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(lines(log), want);  // no stdin: `cat` ended at once with nothing
  // No file appears, so the $(...) argument never reached a shell.
  EXPECT_FALSE(fs::exists(work_ + "/pwned"));

  // A relative tool directory still names the same programs.
  conf::Config().BinDir = fs::relative(dir_).string();
  EXPECT_FALSE(img::execute("echoargs", {"rel"}).second);
  EXPECT_EQ(lines(log).back(), "rel");
}

TEST_F(FakeTools, EachOptimiserGetsItsCommandLine) {
  const std::string log = work_ + "/argv";
  for (const char* name : {"advpng", "advdef", "pngquant-mod", "gifsicle"}) tool(name, recorder(log));
  // A path with spaces in both folder and file name must stay one argument in every position.
  const std::string p = work_ + "/a b/x y.png";
  struct Case {
    std::pair<img::Bytes, util::Error> (*op)(const std::string&);
    std::vector<std::string> args;
  } cases[] = {
      {img::Advpng, {"-z", "-3", p}},
      {img::Advdef, {"-z", "-3", p}},
      {img::Pngquant, {p, "--output=" + p, "--quality=10-98", "-f"}},
      {img::Gifsicle, {"-O5", "--lossy=30", "-o", p, p}},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.op(p).second);
    std::vector<std::string> got = lines(log);
    // The first log line is the working directory, so the comparison starts from the second.
    EXPECT_EQ(std::vector<std::string>(got.begin() + 1, got.end()), c.args);
  }
}

TEST_F(FakeTools, GifsicleForgivesOnlyTheTooManyColorsWarning) {
  // A run passes only when it has status 0 and its standard error holds "too many colors" in
  // exactly that case. The same words with exit 1 become "exit status 1", and upper case is not
  // forgiven.
  struct Case {
    std::string script, wantErr;
  } cases[] = {
      {"echo 'gifsicle: warning: too many colors, using local colormaps' >&2", ""},
      {"echo 'gifsicle: warning: something else' >&2", "gifsicle: warning: something else\n"},
      {"echo 'too many colors' >&2; exit 1", "exit status 1"},
      {"echo 'TOO MANY COLORS' >&2", "TOO MANY COLORS\n"},
  };
  for (const Case& c : cases) {
    tool("gifsicle", c.script);
    testing::internal::CaptureStderr();
    auto [bytes, err] = img::Gifsicle(work_ + "/x.gif");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.message(), c.wantErr) << c.script;
  }
}

TEST_F(FakeTools, CjpegReplacesTheFileOnlyWithAJpegFromASuccessfulRun) {
  const std::string p = work_ + "/photo.jpg";
  const std::string original = "\xFF\xD8 original bytes";
  // Only the first script succeeds with a JPEG start; standard error at status 0, a non-zero exit
  // and empty output must all leave the original bytes.
  struct Case {
    std::string script, wantErr, wantFile;
  } cases[] = {
      {"printf '\\377\\330new jpeg'", "", "\xFF\xD8new jpeg"},
      {"printf '\\377\\330half'; echo 'Corrupt JPEG data' >&2", "Corrupt JPEG data\n", original},
      {"printf '\\377\\330half'; exit 1", "exit status 1", original},
      {"true", "cjpeg-mod wrote no JPEG file", original},
  };
  for (const Case& c : cases) {
    // Each case starts from the original content with mode 0640, to see whether the file changes
    // and whether its bits survive.
    t::WriteFile(p, original);
    ::chmod(p.c_str(), 0640);
    tool("cjpeg-mod", c.script);
    testing::internal::CaptureStderr();
    auto [bytes, err] = img::Cjpeg(p);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.message(), c.wantErr) << c.script;
    EXPECT_EQ(t::ReadFile(p), c.wantFile) << c.script;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "permission bits are kept";
  }
  // Nothing but the file itself is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(work_), fs::directory_iterator()), 1);
}

// The real optimisers of the build's tool directory on files made here.
class RealTools : public ::testing::Test {
 protected:
  void SetUp() override {
    conf::Config().BinDir = VESK_TOOLS_DIR;
    dir_ = t::TempDir("realtools");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string put(const std::string& name, const std::string& bytes) {
    std::string p = dir_ + "/" + name;
    t::WriteFile(p, bytes);
    return p;
  }
  std::string dir_;
};

// Quantisation table set 3 scaled to 66 percent, as libjpeg scales (rounded, at least 1,
// at most 255 for baseline).
std::vector<std::uint16_t> table3At67() {
  const int base[64] = {16, 16, 16, 18,  25,  37,  56,  85,  16, 17, 20, 27,  34,  40,  53,  75,
                        16, 20, 24, 31,  43,  62,  91,  135, 18, 27, 31, 40,  53,  74,  106, 156,
                        25, 34, 43, 53,  69,  94,  131, 189, 37, 40, 62, 74,  94,  124, 169, 238,
                        56, 53, 91, 106, 131, 169, 226, 311, 85, 75, 135, 156, 189, 238, 311, 418};
  std::vector<std::uint16_t> out;
  // For quality 67, libjpeg scales tables by 200 - 2*67 = 66 percent, so 16 becomes (1056 + 50) /
  // 100 = 11, and 418 gives 276, clamped to 255.
  for (int v : base) out.push_back(static_cast<std::uint16_t>(std::clamp((v * 66 + 50) / 100, 1, 255)));
  return out;
}

TEST_F(RealTools, CjpegMakesASmallerProgressiveJpegAndKeepsExifAndProfile) {
  t::JpegOptions opts;
  opts.width = 480;
  opts.height = 360;
  opts.exifOrientation = 6;
  opts.icc = t::FakeICC(3000);
  const std::string in = t::MakeJPEG(opts);
  t::JpegOptions plain = opts;
  plain.quality = 67;  // same pixels and metadata, libjpeg's defaults at quality 67
  const std::string plain67 = t::MakeJPEG(plain);

  // The space in the name checks that the path reaches the tool as one argument.
  std::string p = put("photo one.jpg", in);
  auto [bytes, err] = img::Cjpeg(p);
  ASSERT_FALSE(err) << err.message();
  std::string out = t::ReadFile(p);
  // The file must be exactly the tool's standard output that Cjpeg wrote back.
  EXPECT_TRUE(out == text(bytes)) << "the file is the tool output";
  t::Decoded d = t::DecodeJPEG(out);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.width, 480);
  EXPECT_EQ(d.height, 360);
  EXPECT_TRUE(d.progressive);
  // With -sample 1x1, every component stays at full resolution.
  EXPECT_EQ(d.sampling, (std::vector<std::pair<int, int>>{{1, 1}, {1, 1}, {1, 1}}));
  EXPECT_EQ(d.quantTable[0], table3At67());
  EXPECT_EQ(d.quantTable[1], table3At67());
  // Orientation 6 and the 3000-byte ICC profile must survive the re-encode.
  EXPECT_EQ(t::ExifOrientation(d.exif), 6);
  EXPECT_TRUE(d.icc == opts.icc) << "ICC profile of " << d.icc.size() << " bytes";
  // The result must be smaller than a plain quality-67 encode of the same pixels and metadata.
  EXPECT_LT(out.size(), plain67.size());
  std::printf("[size] jpeg q95 %zu -> cjpeg-mod %zu (plain q67 encode %zu)\n", in.size(), out.size(), plain67.size());
}

// Grey, CMYK and progressive inputs must keep their component count and dimensions.
TEST_F(RealTools, CjpegTakesGreyCmykAndProgressiveInput) {
  struct Case {
    const char* name;
    t::JpegKind kind;
    bool progressive;
    int components;
  } cases[] = {
      {"grey", t::JpegKind::Grey, false, 1},
      {"cmyk", t::JpegKind::CMYK, false, 4},
      {"progressive", t::JpegKind::Colour, true, 3},
  };
  for (const Case& c : cases) {
    t::JpegOptions opts;
    opts.kind = c.kind;
    opts.progressive = c.progressive;
    std::string p = put(std::string(c.name) + ".jpg", t::MakeJPEG(opts));
    auto [bytes, err] = img::Cjpeg(p);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    t::Decoded d = t::DecodeJPEG(t::ReadFile(p));
    ASSERT_TRUE(d.ok) << c.name << ": " << d.error;
    EXPECT_EQ(d.components, c.components) << c.name;
    EXPECT_EQ(d.width, opts.width) << c.name;
    EXPECT_EQ(d.height, opts.height) << c.name;
  }
}

TEST_F(RealTools, CjpegRefusesDamagedInputAndBadCommandLines) {
  const std::string good = t::MakeJPEG({});
  // Three inputs must each yield a non-empty error and leave the file unchanged byte for byte:
  // half of a valid JPEG, one with a restart marker in the middle of its scan, and a start marker
  // followed by garbage.
  const std::string truncated = good.substr(0, good.size() / 2);
  std::string corrupt = good;  // a stray restart marker inside the scan data
  corrupt[corrupt.size() / 2] = '\xFF';
  corrupt[corrupt.size() / 2 + 1] = '\xD3';
  for (const auto& [name, bytes] : {std::pair{"truncated", truncated}, std::pair{"corrupt", corrupt},
                                    std::pair{"not a jpeg", std::string("\xFF\xD8garbage")}}) {
    std::string p = put("bad.jpg", bytes);
    testing::internal::CaptureStderr();
    auto [out, err] = img::Cjpeg(p);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err) << name;
    EXPECT_FALSE(err.message().empty()) << name;
    EXPECT_TRUE(t::ReadFile(p) == bytes) << name << ": the file changed";
  }

  std::string p = put("ok.jpg", good);
  // Each of these command lines must end with exit status 2: an unknown -x option, no input file,
  // 2x2 sampling, a non-numeric quality, two file names, and a file name turned into an option by
  // a leading dash.
  std::vector<std::vector<std::string>> bad = {
      {"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3", "-x", p},
      {"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3"},
      {"-optimize", "-quality", "67", "-sample", "2x2", "-quant-table", "3", p},
      {"-quality", "abc", p},
      {p, p},
      {"-optimize", "-quality", "67", "-sample", "1x1", "-quant-table", "3", "-" + p},
  };
  for (const auto& args : bad) {
    testing::internal::CaptureStderr();
    // The streamed message is only the argument count, enough to tell the failing case apart.
    EXPECT_EQ(img::execute("cjpeg-mod", args).second.message(), "exit status 2") << fmt::format("{}", args.size());
    testing::internal::GetCapturedStderr();
  }
}

TEST_F(RealTools, PngAndGifToolsRewriteTheFileInPlace) {
  const std::string srcPng = t::MakePNG({.width = 200, .height = 150});
  // The name begins with a dash, but put prefixes the temporary folder, so the tool receives a
  // path starting with "/".
  std::string png = put("-dash and blank.png", srcPng);
  ASSERT_FALSE(img::Pngquant(png).second);
  std::string quantised = t::ReadFile(png);
  ASSERT_FALSE(img::Advpng(png).second);
  std::string packed = t::ReadFile(png);
  EXPECT_TRUE(t::DecodePNG(packed).ok);
  EXPECT_LT(quantised.size(), srcPng.size());
  // Pngquant must shrink the source, and Advpng must not then make it larger.
  EXPECT_LE(packed.size(), quantised.size());

  // A PNG made with the ICC colour option must still decode after Pngquant and Advdef.
  std::string png2 = put("profile.png", t::MakePNG({.colour = t::PngColour::ICC}));
  ASSERT_FALSE(img::Pngquant(png2).second);
  ASSERT_FALSE(img::Advdef(png2).second);
  EXPECT_TRUE(t::DecodePNG(t::ReadFile(png2)).ok);

  const std::string srcGif = t::MakeGIF(160, 120);
  std::string gif = put("g.gif", srcGif);
  ASSERT_FALSE(img::Gifsicle(gif).second);
  std::string out = t::ReadFile(gif);
  EXPECT_TRUE(t::LooksLikeGIF(out));
  // After the lossy rewrite, DetectFileFormat must still report a GIF, and the file must be
  // smaller.
  EXPECT_EQ(img::DetectFileFormat(gif), "gif");
  EXPECT_LT(out.size(), srcGif.size());
}

}  // namespace
