// Runs the real pngquant-mod of the tool directory on PNG files made by the test.
#include <fcntl.h>
#include <png.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/util/img/png_meta.hpp"
#include "app/util/img/test_images.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace t = img::testing;

const std::string kTool = std::string(VESK_TOOLS_DIR) + "/pngquant-mod";

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs `args` (the program first) without a shell, with standard output and standard error
// captured in files of `dir`.
Outcome run(const std::vector<std::string>& args, const std::string& dir) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The capture files go in the parent of `dir_`, so `listing()` never sees them; TearDown removes
  // that parent with them.
  const std::string outFile = dir + "/../stdout", errFile = dir + "/../stderr";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  Outcome r;
  int err = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // When the program cannot be started, the returned status stays -1, which fails every status
  // check that follows.
  EXPECT_EQ(err, 0) << args[0];
  if (err != 0) return r;
  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st));
  // A child killed by a signal also gives -1, after EXPECT_TRUE has already reported it.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = t::ReadFile(outFile);
  r.err = t::ReadFile(errFile);
  return r;
}

// Quantises `file` in place, with the output option naming the input itself, as the tool runner
// does.
Outcome quantise(const std::string& file, const std::string& dir) {
  return run({kTool, file, "--output=" + file, "--quality=10-98", "-f"}, dir);
}

struct Chunk {
  std::string type, data;
  bool validCRC = false;
};

// Every chunk of a PNG file; a chunk that does not fit fails the test.
std::vector<Chunk> chunks(const std::string& png) {
  std::vector<Chunk> out;
  // The eight bytes are the PNG signature; chunk parsing starts right after them.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(png.data()), png.size());
  for (std::size_t off = 8; off < png.size();) {
    auto [c, err] = img::ParsePNGChunk(b.subspan(off));
    EXPECT_FALSE(err) << "chunk at " << off;
    // Stops at the first chunk that does not fit, so `off` cannot run past the data.
    if (err) break;
    auto d = c.Data();
    out.push_back({c.TypeName(), std::string(d.begin(), d.end()), c.IsValid()});
    // Every stored chunk is its data plus 12 bytes: a 4-byte length, a 4-byte type and a 4-byte
    // CRC.
    off += d.size() + 12;
  }
  return out;
}

bool isColour(const std::string& type) {
  return type == "cHRM" || type == "gAMA" || type == "iCCP" || type == "sRGB";
}

std::vector<Chunk> colourChunks(const std::string& png) {
  std::vector<Chunk> out;
  for (Chunk& c : chunks(png))
    if (isColour(c.type)) out.push_back(c);
  return out;
}

std::string be32(std::uint32_t v) {
  // PNG stores chunk lengths, CRCs and integer fields big-endian, most significant byte first.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string chunk(const std::string& type, const std::string& data, bool goodCRC = true) {
  auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  // The CRC covers the type and the data; with `goodCRC` false its lowest bit is flipped, so the
  // chunk parses but `IsValid()` is false.
  return be32(static_cast<std::uint32_t>(data.size())) + type + data +
         be32(img::ChunkCRC(bytes(type), bytes(data)) ^ (goodCRC ? 0u : 1u));
}

// `png` with `extra` (whole chunks) right after IHDR.
std::string afterIHDR(const std::string& png, const std::string& extra) {
  // 33 is the 8-byte signature plus the whole IHDR chunk (12 bytes of framing and 13 bytes of
  // data), assuming IHDR comes first as PNG requires.
  return png.substr(0, 33) + extra + png.substr(33);
}

const std::string kCHRM = be32(31270) + be32(32900) + be32(64000) + be32(33000) + be32(30000) + be32(60000) +
                          be32(15000) + be32(6000);

// The pixels as a viewer without colour management shows them: libpng's simplified reader
// turns the file's gamma into sRGB's.
std::vector<std::uint8_t> shown(const std::string& png) {
  png_image im{};
  im.version = PNG_IMAGE_VERSION;
  std::vector<std::uint8_t> px;
  if (!png_image_begin_read_from_memory(&im, png.data(), png.size())) return px;
  im.format = PNG_FORMAT_RGB;
  px.resize(PNG_IMAGE_SIZE(im));
  // A failed read leaves `px` empty, which `meanDifference` scores as a mismatch.
  if (!png_image_finish_read(&im, nullptr, px.data(), 0, nullptr)) px.clear();
  return px;
}

double meanDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // Different sizes or an empty decode give 1e9, far above any threshold, so a failed decode fails
  // the comparison instead of passing it.
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  // Sums the absolute per-sample differences; for example, samples {10,20} against {12,17} give
  // (2+3)/2 = 2.5.
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

class PngquantMod : public ::testing::Test {
 protected:
  // Test files go in a `files` subfolder, so the temporary folder's own entries (the captured
  // streams) stay out of `listing()`.
  void SetUp() override { dir_ = t::TempDir("pngquant-mod") + "/files"; fs::create_directory(dir_); }
  void TearDown() override { fs::remove_all(fs::path(dir_).parent_path()); }
  std::string file(const std::string& name, const std::string& bytes) {
    std::string p = dir_ + "/" + name;
    t::WriteFile(p, bytes);
    return p;
  }
  // What the folder holds: nothing is left behind.
  std::vector<std::string> listing() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string dir_;
};

TEST_F(PngquantMod, CarriesTheColourChunksOver) {
  const t::PngOptions photo{.width = 320, .height = 240};
  auto make = [&](t::PngColour c, bool alpha = false) {
    t::PngOptions o = photo;
    o.colour = c;
    o.alpha = alpha;
    return t::MakePNG(o);
  };
  struct Case {
    std::string name, png;
  } cases[] = {
      {"iCCP", make(t::PngColour::ICC)},
      {"iCCP with alpha", make(t::PngColour::ICC, true)},
      {"gAMA and cHRM", afterIHDR(make(t::PngColour::Gamma), chunk("cHRM", kCHRM))},
      // The quantiser alone would re-encode these pixels to gamma 1/2.2.
      {"linear gAMA and cHRM", afterIHDR(make(t::PngColour::None), chunk("gAMA", be32(100000)) + chunk("cHRM", kCHRM))},
      {"iCCP and linear gAMA", afterIHDR(make(t::PngColour::ICC), chunk("gAMA", be32(100000)))},
      {"sRGB", make(t::PngColour::SRGB)},
      {"sRGB, absolute intent", afterIHDR(make(t::PngColour::None), chunk("sRGB", std::string(1, '\3')))},
      {"none", make(t::PngColour::None)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = file("photo.png", c.png);
    Outcome r = quantise(path, dir_);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    // Only the output may remain: the tool's work folder, stdout and stderr must not show up here.
    EXPECT_EQ(listing(), std::vector<std::string>{"photo.png"});

    const std::string out = t::ReadFile(path);
    std::printf("[size] %-22s %7zu -> %6zu bytes\n", c.name.c_str(), c.png.size(), out.size());
    // Quantising a 320×240 test image is expected to at least halve its size.
    EXPECT_LT(out.size(), c.png.size() / 2);
    t::Decoded d = t::DecodePNG(out);
    EXPECT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, photo.width);

    // Exactly the input's colour chunks, byte for byte, in order, right after IHDR.
    std::vector<Chunk> want = colourChunks(c.png), all = chunks(out);
    // Guards the indexing below: IHDR plus one slot for each expected colour chunk.
    ASSERT_GE(all.size(), want.size() + 1);
    EXPECT_EQ(all[0].type, "IHDR");
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(all[i + 1].type, want[i].type);
      // Compares the data byte for byte, not just the type, so any re-encoding of the chunk is
      // caught.
      EXPECT_TRUE(all[i + 1].data == want[i].data) << want[i].type;
    }
    // No colour chunk beyond the input's, so nothing the quantiser added itself survives.
    EXPECT_EQ(colourChunks(out).size(), want.size());
    // Carried-over chunks and the quantiser's chunks must all have correct CRCs.
    for (const Chunk& ch : all) EXPECT_TRUE(ch.validCRC) << ch.type;
    EXPECT_EQ(all.back().type, "IEND");

    // The palette stays in the input's colour space, so the result looks like the input.
    EXPECT_LT(meanDifference(shown(c.png), shown(out)), 8.0);
  }
}

TEST_F(PngquantMod, WritesTheOutputPathAndKeepsItsPermissionBits) {
  const std::string png = t::MakePNG({.width = 200, .height = 150, .colour = t::PngColour::ICC});
  std::string in = file("in.png", png), out = file("out.png", "old");
  ::chmod(out.c_str(), 0640);
  Outcome r = run({kTool, in, "--output=" + out, "--quality=10-98", "-f"}, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  // The quantiser works on a stripped copy in the work folder, so the input file must stay byte
  // for byte as it was.
  EXPECT_TRUE(t::ReadFile(in) == png) << "the input is not touched";
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(t::DecodePNG(t::ReadFile(out)).ok);
  EXPECT_EQ(colourChunks(t::ReadFile(out)).size(), 1u);

  // A new output file, named relative to the working folder.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  r = run({kTool, "in.png", "--output=new.png", "--quality=10-98", "-f"}, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(colourChunks(t::ReadFile(dir_ + "/new.png")).size(), 1u);
  // No work folder or temporary file is left beside the new output.
  EXPECT_EQ(listing(), (std::vector<std::string>{"in.png", "new.png", "out.png"}));
}

TEST_F(PngquantMod, ColourChunksThatNoReaderTakesAreNotCarriedOver) {
  // A wrong CRC; and a gAMA after the pixel data, where the format does not allow it.
  const std::string base = t::MakePNG({.width = 200, .height = 150});
  // The sRGB has a wrong CRC and is dropped; the gAMA that follows is valid and must be the only
  // colour chunk carried over.
  std::string bad = afterIHDR(base, chunk("sRGB", std::string(1, '\0'), false) + chunk("gAMA", be32(45455)));
  std::string path = file("bad.png", bad);
  Outcome r = quantise(path, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<Chunk> got = colourChunks(t::ReadFile(path));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "gAMA");

  // The last 12 bytes of `base` are IEND, so this puts a gAMA between the pixel data and IEND; the
  // tool never reads it there, and the tool drops any colour chunk in the quantiser's result.
  std::string late = base.substr(0, base.size() - 12) + chunk("gAMA", be32(45455)) + base.substr(base.size() - 12);
  path = file("late.png", late);
  r = quantise(path, dir_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(colourChunks(t::ReadFile(path)).size(), 0u);
}

TEST_F(PngquantMod, DamagedInputKeepsTheQuantisersExitStatusAndTheFile) {
  const std::string icc = t::MakePNG({.width = 200, .height = 150, .colour = t::PngColour::ICC});
  const std::string plain = t::MakePNG({.width = 200, .height = 150});
  auto flip = [](std::string s, std::size_t at) {
    s[at] = static_cast<char>(s[at] ^ 0xff);
    return s;
  };
  struct Case {
    std::string name, png;
  } cases[] = {
      {"iCCP, cut in the pixel data", icc.substr(0, icc.size() / 2)},
      {"iCCP, damaged pixel data", flip(icc, icc.size() / 2)},
      {"no colour chunk, cut in the pixel data", plain.substr(0, plain.size() / 2)},
      {"no colour chunk, damaged pixel data", flip(plain, plain.size() / 2)},
      {"cut inside the iCCP chunk", icc.substr(0, 60)},
      {"not a PNG file", "GIF89a and more"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The quantiser's own answer for the same file.
    std::string probe = file("probe.png", c.png);
    // Runs the same quantiser build the tool uses, so its exit status is the one the tool must
    // pass through.
    Outcome direct = run({VESK_PNGQUANT, probe, "--output=" + probe, "--quality=10-98", "-f"}, dir_);
    // The probe is removed so that `listing()` below sees only the case's file.
    fs::remove(probe);
    // Each case must really be one the quantiser refuses; otherwise comparing statuses proves
    // nothing.
    ASSERT_NE(direct.status, 0);

    std::string path = file("photo.png", c.png);
    ::chmod(path.c_str(), 0604);
    Outcome r = quantise(path, dir_);
    EXPECT_EQ(r.status, direct.status);
    // Either the quantiser or the tool must say why it failed.
    EXPECT_NE(r.err, "");
    EXPECT_TRUE(t::ReadFile(path) == c.png) << "the file is unchanged";
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    // A failed run leaves no work folder behind.
    EXPECT_EQ(listing(), std::vector<std::string>{"photo.png"});
  }

  // A missing input: the quantiser's status too, and no output appears.
  std::string missing = dir_ + "/missing.png";
  Outcome direct = run({VESK_PNGQUANT, missing, "--output=" + missing, "--quality=10-98", "-f"}, dir_);
  Outcome r = quantise(missing, dir_);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.status, direct.status);
  // The quantiser's failure must not leave an output file behind.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(PngquantMod, RefusesOtherCommandLines) {
  const std::string png = t::MakePNG({.width = 64, .height = 48, .colour = t::PngColour::ICC});
  std::string p = file("a.png", png);
  // A file that really exists under a name starting with '-', so refusing it comes from the name
  // check, not from a missing file.
  file("-a.png", png);
  const std::string out = "--output=" + p;
  std::vector<std::vector<std::string>> lines = {
      {},
      {p},
      {p, out, "--quality=10-98"},
      {p, out, "--quality=10-98", "-f", "extra"},
      {out, p, "--quality=10-98", "-f"},
      {p, "--output", p, "--quality=10-98", "-f"},
      {p, out, "--quality=0-100", "-f"},
      {p, out, "-f", "--quality=10-98"},
      {p, out, "--quality=10-98", "--force"},
      {"-a.png", "--output=-a.png", "--quality=10-98", "-f"},
      {"-", out, "--quality=10-98", "-f"},
      {"", out, "--quality=10-98", "-f"},
      {p, "--output=", "--quality=10-98", "-f"},
      {p, "--output=-", "--quality=10-98", "-f"},
      {p, "--output=-a.png", "--quality=10-98", "-f"},
  };
  // Makes the relative names "-a.png" and "-" resolve inside `dir_`.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  for (auto& line : lines) {
    std::string shown;
    for (const auto& a : line) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    line.insert(line.begin(), kTool);
    Outcome r = run(line, dir_);
    // Every one of these lines must give the usage status 2, before any quantiser run.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: pngquant-mod"), std::string::npos) << r.err;
    EXPECT_TRUE(t::ReadFile(p) == png);
    EXPECT_TRUE(t::ReadFile(dir_ + "/-a.png") == png);
    // Refused command lines create nothing: the command-line checks run before the work folder is
    // made.
    EXPECT_EQ(listing(), (std::vector<std::string>{"-a.png", "a.png"}));
  }
}

}  // namespace
