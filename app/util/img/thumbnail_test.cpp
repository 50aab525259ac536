/*
 * Tests the thumbnail module against files built directly with libpng, libjpeg and zlib, not with
 * the module's own encoder, except where PNGImageToBytes is itself the subject. Each file is
 * written into a temporary directory that the ThumbnailFiles fixture creates before each test and
 * removes after it. The file is then passed to MakeThumbnail, DecodeImage or DecodeImageBytes.
 * Results are compared with pixels predicted independently, such as expectedPNG for PNG kinds, or
 * with DecodeImage followed by Resample for the streamed shrink path. Further tests check
 * properties of Resample, PNGImageToBytes round trips, and the refusal paths for unknown,
 * truncated, damaged and oversized files.
 */
#include "app/util/img/thumbnail.hpp"

#include <unistd.h>

#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

namespace img {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------
// Fixture writers. They build files the way other programs do, straight through libpng
// and libjpeg, so the decoder is checked against the libraries' own output.

struct PNGSpec {
  // Fields follow IHDR order, so the tests can brace-initialise a spec as {width, height, colour
  // type, bit depth, interlaced, tRNS}.
  std::uint32_t width = 0, height = 0;
  int colorType = PNG_COLOR_TYPE_RGB;
  int bitDepth = 8;
  bool interlaced = false;
  bool trns = false;
};

// Samples per pixel as stored in the file. A palette pixel is one index sample, which the decoder
// later expands to 3 or 4 channels.
int samplesPerPixel(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;  // palette index
  }
}

// The raw sample of channel c at (x, y) for a file of `bitDepth` bits, and the 8-bit value
// a decoder must turn it into.
unsigned rawSample(const PNGSpec& s, std::uint32_t x, std::uint32_t y, int c) {
  // An 8-bit pattern that differs by x, y and channel. It is used as is for depth 8 and widened
  // for depth 16.
  unsigned v = (x * 7 + y * 13 + unsigned(c) * 50) & 0xff;
  // Palette indices ignore the channel and stay below the palette size. For example, a 4-bit file
  // at x=5, y=4 gives 17 % 16 = 1.
  if (s.colorType == PNG_COLOR_TYPE_PALETTE) return (x + 3 * y) % (1u << s.bitDepth);
  // Multiplying by 257 repeats the byte in both halves, so the 16-bit sample divides back exactly
  // to the same 8-bit value.
  if (s.bitDepth == 16) return v * 257;
  // Depths below 8 use a small pattern bounded by the largest value the depth can hold. For
  // example, 2-bit samples run 0..3.
  if (s.bitDepth < 8) return (x + 3 * y + unsigned(c)) % (1u << s.bitDepth);
  return v;
}

unsigned expand8(const PNGSpec& s, unsigned raw) {
  // Exact inverse of the ×257 in rawSample, so no rounding question arises.
  if (s.bitDepth == 16) return raw / 257;
  // Scales the depth's maximum to 255. For example, a 4-bit raw 5 gives 5*255/15 = 85, and a 1-bit
  // raw 1 gives 255.
  if (s.bitDepth < 8) return raw * 255 / ((1u << s.bitDepth) - 1);
  return raw;
}

// The png_byte casts wrap, so entries past 85 (red) or 23 (blue) repeat values. The palette stays
// deterministic, which is all the comparison needs.
png_color paletteColor(unsigned i) { return png_color{png_byte(i * 3), png_byte(255 - i), png_byte(i * 11)}; }
png_byte paletteAlpha(unsigned i) { return png_byte(i * 40); }

// Carries the output vector through libpng's io pointer into pngTestWrite.
struct PNGOut {
  Bytes* bytes;
};

// libpng calls this for each piece of encoded output, and the piece is appended in order to the
// vector behind the io pointer.
void pngTestWrite(png_structp png, png_bytep data, size_t n) {
  auto* o = static_cast<PNGOut*>(png_get_io_ptr(png));
  o->bytes->insert(o->bytes->end(), data, data + n);
}
// Writes go to memory, so there is nothing to flush.
void pngTestFlush(png_structp) {}

bool writePNGRows(png_structp png, png_infop info, const PNGSpec* s, png_bytepp rows) {
  // A libpng error longjmps back here and turns into a false return. makePNG then still destroys
  // the write structs and reports the failure.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, s->width, s->height, s->bitDepth, s->colorType,
               s->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The palette and its alpha table are built at full 256 entries, but only the first 1 <<
  // bitDepth entries are handed over, matching the index range rawSample produces.
  if (s->colorType == PNG_COLOR_TYPE_PALETTE) {
    png_color pal[256];
    png_byte alpha[256];
    for (unsigned i = 0; i < 256; ++i) pal[i] = paletteColor(i), alpha[i] = paletteAlpha(i);
    png_set_PLTE(png, info, pal, 1 << s->bitDepth);
    // Gives each palette entry its paletteAlpha value, so the decoder must produce RGBA.
    if (s->trns) png_set_tRNS(png, info, alpha, 1 << s->bitDepth, nullptr);
  } else if (s->trns) {
    // The colour of raw sample value 1 in every channel is transparent.
    png_color_16 t{};
    t.gray = t.red = t.green = t.blue = 1;
    png_set_tRNS(png, info, nullptr, 0, &t);
  }
  png_write_info(png, info);
  // Rows hold one sample per byte even below 8 bits, and packing makes libpng fold them into the
  // file's bit depth.
  if (s->bitDepth < 8) png_set_packing(png);
  if (s->bitDepth == 16) png_set_swap(png);  // rows below hold little-endian 16-bit samples
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

// Builds the sample buffer in file order from rawSample and encodes it into an in-memory PNG. A
// failed write is a test failure, and the bytes produced so far are returned.
Bytes makePNG(const PNGSpec& s) {
  const int spp = samplesPerPixel(s.colorType);
  // Bytes per sample: 16-bit samples take two bytes, every other depth takes one byte before
  // packing.
  const int bps = s.bitDepth == 16 ? 2 : 1;
  std::vector<std::uint8_t> pix(std::size_t(s.width) * s.height * spp * bps);
  for (std::uint32_t y = 0; y < s.height; ++y) {
    for (std::uint32_t x = 0; x < s.width; ++x) {
      for (int c = 0; c < spp; ++c) {
        unsigned v = rawSample(s, x, y, c);
        // Make the tRNS colour appear: raw value 1 in every channel at every 5th pixel.
        if (s.trns && s.colorType != PNG_COLOR_TYPE_PALETTE && (x + y) % 5 == 0) v = 1;
        // Byte offset of sample c. For example, in a 37-wide RGB 16-bit image, (x=1, y=0, c=2) is
        // at ((0*37 + 1)*3 + 2)*2 = 10.
        std::size_t at = ((std::size_t(y) * s.width + x) * spp + c) * bps;
        pix[at] = std::uint8_t(v & 0xff);
        // High byte second, which matches the little-endian order that png_set_swap expects.
        if (bps == 2) pix[at + 1] = std::uint8_t(v >> 8);
      }
    }
  }
  std::vector<png_bytep> rows(s.height);
  // libpng takes one pointer per row, each pointing into the single contiguous buffer.
  for (std::uint32_t y = 0; y < s.height; ++y) rows[y] = pix.data() + std::size_t(y) * s.width * spp * bps;
  Bytes out;
  PNGOut o{&out};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &o, pngTestWrite, pngTestFlush);
  bool ok = writePNGRows(png, info, &s, rows.data());
  png_destroy_write_struct(&png, &info);
  EXPECT_TRUE(ok);
  return out;
}

// What the decoder must give for a file made by makePNG: 8-bit samples with palette,
// tRNS and low bit depths expanded.
Image expectedPNG(const PNGSpec& s) {
  Image im;
  im.width = s.width;
  im.height = s.height;
  int spp = samplesPerPixel(s.colorType);
  bool pal = s.colorType == PNG_COLOR_TYPE_PALETTE;
  // Palette files become RGB, or RGBA when tRNS is present. Other types gain one alpha channel
  // from tRNS. For example, grey with tRNS gives 2 channels.
  im.channels = pal ? (s.trns ? 4 : 3) : spp + (s.trns ? 1 : 0);
  for (std::uint32_t y = 0; y < s.height; ++y) {
    for (std::uint32_t x = 0; x < s.width; ++x) {
      if (pal) {
        unsigned i = rawSample(s, x, y, 0);
        png_color c = paletteColor(i);
        im.pix.insert(im.pix.end(), {c.red, c.green, c.blue});
        if (s.trns) im.pix.push_back(paletteAlpha(i));
        continue;
      }
      // Whatever pixel has raw value 1 in every channel is transparent, forced or not.
      bool forced = s.trns && (x + y) % 5 == 0;
      // Transparency starts true only when tRNS is present, and any channel whose raw value is not
      // 1 clears it.
      bool transparent = s.trns;
      for (int c = 0; c < spp; ++c) {
        unsigned raw = forced ? 1 : rawSample(s, x, y, c);
        // At 8 bits a pixel whose pattern happens to give 1 in every channel is also transparent,
        // not only the forced ones.
        transparent = transparent && raw == 1;
        im.pix.push_back(std::uint8_t(expand8(s, raw)));
      }
      // Non-palette tRNS gives a binary alpha: 0 for the key colour and 255 for everything else.
      if (s.trns) im.pix.push_back(transparent ? 0 : 255);
    }
  }
  return im;
}

struct JPEGSpec {
  std::uint32_t width = 0, height = 0;
  J_COLOR_SPACE in = JCS_RGB;  // JCS_GRAYSCALE, JCS_RGB or JCS_CMYK
  bool progressive = false;
  bool adobe = true;            // for CMYK: write the Adobe marker (inverted inks)
  // Sample values for the single colour that fills the whole picture. Only the first
  // input_components entries are used.
  std::uint8_t color[4] = {0};  // every pixel
};

bool writeJPEGRows(jpeg_compress_struct* c, const JPEGSpec* s, const std::uint8_t* row) {
  c->image_width = s->width;
  c->image_height = s->height;
  // Components per pixel follow the colour space: 1 for grey, 4 for CMYK, 3 otherwise. makeJPEG
  // computes the same count for the row it passes.
  c->input_components = s->in == JCS_GRAYSCALE ? 1 : s->in == JCS_CMYK ? 4 : 3;
  c->in_color_space = s->in;
  jpeg_set_defaults(c);
  jpeg_set_quality(c, 95, TRUE);
  // With the Adobe marker the decoder must treat the inks as inverted. Without it the samples are
  // taken as plain ink amounts. The CMYK kinds below rely on this.
  if (s->in == JCS_CMYK) c->write_Adobe_marker = s->adobe ? TRUE : FALSE;
  if (s->progressive) jpeg_simple_progression(c);
  jpeg_start_compress(c, TRUE);
  // Every scanline is the same row, so the flat picture needs one row of memory whatever its
  // height.
  while (c->next_scanline < c->image_height) {
    JSAMPROW r = const_cast<JSAMPROW>(row);
    jpeg_write_scanlines(c, &r, 1);
  }
  jpeg_finish_compress(c);
  return true;
}

// Encodes a flat picture of s.color into memory. jpeg_mem_dest allocates the output buffer, which
// is copied out and freed only after the compressor is destroyed.
Bytes makeJPEG(const JPEGSpec& s) {
  int comps = s.in == JCS_GRAYSCALE ? 1 : s.in == JCS_CMYK ? 4 : 3;
  std::vector<std::uint8_t> row(std::size_t(s.width) * comps);
  for (std::uint32_t x = 0; x < s.width; ++x) std::memcpy(&row[std::size_t(x) * comps], s.color, comps);
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  writeJPEGRows(&c, &s, row.data());
  jpeg_destroy_compress(&c);
  Bytes out(buf, buf + size);
  std::free(buf);
  return out;
}

// A small JPEG with detail in it (not flat), for the fits-in-the-box check.
Bytes makeNoisyJPEG(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> pix(std::size_t(w) * h * 3);
  // Each byte takes the top 8 bits of its index times a fixed multiplier, which gives detail at
  // every pixel.
  for (std::size_t i = 0; i < pix.size(); ++i) pix[i] = std::uint8_t((i * 2654435761u) >> 24);
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < h) {
    // Points at the row libjpeg asks for next, so rows go out top to bottom.
    JSAMPROW r = pix.data() + std::size_t(c.next_scanline) * w * 3;
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Bytes out(buf, buf + size);
  std::free(buf);
  return out;
}

// An RGB picture with detail everywhere, so that any resampling would change it.
Image noisyImage(std::uint32_t w, std::uint32_t h, int channels) {
  Image im;
  im.width = w;
  im.height = h;
  im.channels = channels;
  im.pix.resize(im.stride() * h);
  std::uint32_t s = 12345;
  for (auto& p : im.pix) {
    s = s * 1103515245u + 12345u;
    // Only the top byte of each state is kept as the sample.
    p = std::uint8_t(s >> 24);
  }
  return im;
}

// Wraps PNGImageToBytes. A failure is recorded but not fatal, and whatever bytes came back are
// still returned.
Bytes encode(const Image& im) {
  auto [bytes, err] = PNGImageToBytes(im);
  EXPECT_FALSE(err) << err.message();
  return bytes;
}

// The chunk types of a PNG file in order.
std::vector<std::string> chunkTypes(const Bytes& png) {
  std::vector<std::string> types;
  // Starts past the 8-byte signature. Each chunk is a 4-byte big-endian length, a 4-byte type, the
  // data and a 4-byte CRC, hence the step of 12 + len.
  std::size_t at = 8;
  while (at + 8 <= png.size()) {
    std::uint32_t len = (std::uint32_t(png[at]) << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
    types.emplace_back(reinterpret_cast<const char*>(&png[at + 4]), 4);
    at += 12 + std::size_t(len);
  }
  return types;
}

void appendChunk(Bytes* out, const char* type, const Bytes& data) {
  std::uint32_t len = std::uint32_t(data.size());
  out->insert(out->end(), {std::uint8_t(len >> 24), std::uint8_t(len >> 16), std::uint8_t(len >> 8), std::uint8_t(len)});
  std::size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), data.begin(), data.end());
  // The CRC covers the type and data but not the length, as the PNG format defines. That is why
  // start is taken after the length bytes.
  uLong crc = crc32(0, out->data() + start, uInt(out->size() - start));
  out->insert(out->end(), {std::uint8_t(crc >> 24), std::uint8_t(crc >> 16), std::uint8_t(crc >> 8), std::uint8_t(crc)});
}

class ThumbnailFiles : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX with a unique name, so each test gets its own directory and files
  // written with the same name never collide across tests.
  void SetUp() override {
    char tmpl[] = "/tmp/thumbnail_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes or overwrites `name` in the test's directory and returns its full path. A test that
  // reuses a name sees only the latest bytes.
  std::string write(const std::string& name, const Bytes& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }

  std::string dir_;
};

// ---------------------------------------------------------------------------------------

TEST(ThumbnailSize, ShrinksToTheBoxWithTruncatingArithmetic) {
  // Each case is traced through ThumbnailSize. For example, 800x1000 is not wider than the box,
  // but 1000 is taller than 400, giving 400x(800*400/1000 = 320). 401x400 is wider, giving
  // 400x(400*400/401 = 399). 1000x1 gives 400x(400/1000 = 0), raised to 1.
  struct Case {
    std::uint32_t w, h, wantW, wantH;
  } cases[] = {
      {1000, 500, 400, 200}, {300, 1200, 100, 400}, {800, 1000, 320, 400}, {1000, 999, 400, 399},
      {1000, 1, 400, 1},     {401, 401, 400, 400},  {1, 1000, 1, 400},     {100000, 1, 400, 1},
      {401, 400, 400, 399},  {400, 401, 399, 400},  {400, 400, 400, 400},  {400, 10, 400, 10},
      {1, 1, 1, 1},          {4000, 3000, 400, 300}, {3000, 4000, 300, 400},
  };
  for (const auto& c : cases) {
    auto [w, h] = ThumbnailSize(c.w, c.h);
    EXPECT_EQ(w, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.wantH) << c.w << "x" << c.h;
  }
}

// Sizes on or inside the box edge must skip resampling entirely. The check is byte equality, not
// closeness.
TEST_F(ThumbnailFiles, PicturesThatFitComeBackUnchanged) {
  struct Case {
    std::uint32_t w, h;
  } cases[] = {{400, 400}, {400, 10}, {1, 1}, {10, 400}};
  for (const auto& c : cases) {
    // PNG: the thumbnail is exactly the picture that was written.
    Image src = noisyImage(c.w, c.h, 3);
    std::string p = write("fit.png", encode(src));
    auto [thumb, err] = MakeThumbnail(p);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(thumb.width, c.w);
    EXPECT_EQ(thumb.height, c.h);
    // PNG is lossless, so the decoded thumbnail must equal the noisy source sample for sample.
    EXPECT_EQ(thumb.pix, src.pix) << c.w << "x" << c.h;

    // JPEG: the thumbnail is exactly the decoded picture.
    std::string j = write("fit.jpg", makeNoisyJPEG(c.w, c.h));
    // JPEG is lossy, so the reference is the module's own full decode rather than the source
    // pixels.
    auto [decoded, derr] = DecodeImage(j);
    ASSERT_FALSE(derr) << derr.message();
    auto [jthumb, jerr] = MakeThumbnail(j);
    ASSERT_FALSE(jerr) << jerr.message();
    EXPECT_EQ(jthumb.pix, decoded.pix) << c.w << "x" << c.h;
  }
}

TEST_F(ThumbnailFiles, LargePicturesAreShrunk) {
  struct Case {
    std::uint32_t w, h, wantW, wantH;
  } cases[] = {{1000, 999, 400, 399}, {1000, 1, 400, 1}, {401, 401, 400, 400}, {300, 1200, 100, 400}};
  for (const auto& c : cases) {
    // All four sizes exceed the box, so Resample must run. Only the size and channel count are
    // checked here.
    std::string p = write("big.png", encode(noisyImage(c.w, c.h, 3)));
    auto [thumb, err] = MakeThumbnail(p);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(thumb.width, c.wantW);
    EXPECT_EQ(thumb.height, c.wantH);
    EXPECT_EQ(thumb.channels, 3);
    EXPECT_EQ(thumb.pix.size(), std::size_t(c.wantW) * c.wantH * 3);
  }
}

// Every kind of PNG decodes to the expected 8-bit samples, and renders to the right size.
TEST_F(ThumbnailFiles, EveryKindOfPNGRenders) {
  struct Kind {
    const char* name;
    int colorType, bitDepth;
    bool interlaced, trns;
  } kinds[] = {
      {"grey 1-bit", PNG_COLOR_TYPE_GRAY, 1, false, false},
      {"grey 2-bit", PNG_COLOR_TYPE_GRAY, 2, false, false},
      {"grey 4-bit", PNG_COLOR_TYPE_GRAY, 4, false, false},
      {"grey 8-bit", PNG_COLOR_TYPE_GRAY, 8, false, false},
      {"grey 16-bit", PNG_COLOR_TYPE_GRAY, 16, false, false},
      {"grey tRNS", PNG_COLOR_TYPE_GRAY, 8, false, true},
      {"grey+alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false},
      {"grey+alpha 16-bit", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false},
      {"RGB", PNG_COLOR_TYPE_RGB, 8, false, false},
      {"RGB 16-bit", PNG_COLOR_TYPE_RGB, 16, false, false},
      {"RGB tRNS", PNG_COLOR_TYPE_RGB, 8, false, true},
      {"RGBA", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false},
      {"RGBA 16-bit", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false},
      {"palette 8-bit", PNG_COLOR_TYPE_PALETTE, 8, false, false},
      {"palette 4-bit", PNG_COLOR_TYPE_PALETTE, 4, false, false},
      {"palette tRNS", PNG_COLOR_TYPE_PALETTE, 8, false, true},
      {"interlaced RGB", PNG_COLOR_TYPE_RGB, 8, true, false},
      {"interlaced palette tRNS", PNG_COLOR_TYPE_PALETTE, 2, true, true},
      {"interlaced RGBA 16-bit", PNG_COLOR_TYPE_RGB_ALPHA, 16, true, false},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    // A 37x23 picture fits the box, so MakeThumbnail returns the decoded pixels, and they can be
    // compared exactly with the prediction.
    PNGSpec small{37, 23, k.colorType, k.bitDepth, k.interlaced, k.trns};
    Image want = expectedPNG(small);
    auto [got, err] = MakeThumbnail(write("small.png", makePNG(small)));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(got.width, 37u);
    EXPECT_EQ(got.height, 23u);
    EXPECT_EQ(got.channels, want.channels);
    EXPECT_EQ(got.pix, want.pix);

    // 1000x500 is scaled to the box width: 400 x (500*400/1000 = 200). The channel model must
    // survive resampling.
    PNGSpec big{1000, 500, k.colorType, k.bitDepth, k.interlaced, k.trns};
    auto [thumb, terr] = MakeThumbnail(write("big.png", makePNG(big)));
    ASSERT_FALSE(terr) << terr.message();
    EXPECT_EQ(thumb.width, 400u);
    EXPECT_EQ(thumb.height, 200u);
    EXPECT_EQ(thumb.channels, want.channels);
  }
}

// Every kind of JPEG decodes to its colour (within the loss of the format) and renders.
TEST_F(ThumbnailFiles, EveryKindOfJPEGRenders) {
  struct Kind {
    const char* name;
    J_COLOR_SPACE in;
    bool progressive, adobe;
    std::uint8_t stored[4];
    int wantChannels;
    std::uint8_t want[3];
  } kinds[] = {
      {"grey", JCS_GRAYSCALE, false, true, {90}, 1, {90}},
      {"RGB", JCS_RGB, false, true, {200, 40, 90}, 3, {200, 40, 90}},
      {"progressive RGB", JCS_RGB, true, true, {30, 160, 220}, 3, {30, 160, 220}},
      {"progressive grey", JCS_GRAYSCALE, true, true, {200}, 1, {200}},
      // Photoshop's inverted inks: 255 means no ink. Full magenta and yellow make red.
      {"CMYK with Adobe marker", JCS_CMYK, false, true, {255, 0, 0, 255}, 3, {255, 0, 0}},
      {"CMYK without Adobe marker", JCS_CMYK, false, false, {0, 255, 255, 0}, 3, {255, 0, 0}},
      {"CMYK half black", JCS_CMYK, false, true, {255, 255, 255, 128}, 3, {128, 128, 128}},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    // One size that fits the box and one that is shrunk to 400x200. The colour is flat, so both
    // must stay within 3 of the target everywhere.
    for (auto [w, h, wantW, wantH] : {std::array<std::uint32_t, 4>{64, 48, 64, 48}, {1000, 500, 400, 200}}) {
      JPEGSpec s;
      s.width = w;
      s.height = h;
      s.in = k.in;
      s.progressive = k.progressive;
      s.adobe = k.adobe;
      std::memcpy(s.color, k.stored, 4);
      auto [thumb, err] = MakeThumbnail(write("k.jpg", makeJPEG(s)));
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(thumb.width, wantW);
      EXPECT_EQ(thumb.height, wantH);
      ASSERT_EQ(thumb.channels, k.wantChannels);
      for (std::size_t i = 0; i < thumb.pix.size(); ++i) {
        // Channel index is the sample index modulo the channel count.
        ASSERT_NEAR(thumb.pix[i], k.want[i % k.wantChannels], 3) << "sample " << i;
      }
    }
  }
}

TEST_F(ThumbnailFiles, FormatComesFromTheFirstBytesNotTheName) {
  Image src = noisyImage(50, 40, 4);
  // PNG bytes under a .jpg name. The 50x40 picture fits the box, so it must come back equal to the
  // source, which shows the PNG decoder was used.
  auto [png, err] = MakeThumbnail(write("picture.jpg", encode(src)));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(png.pix, src.pix);

  JPEGSpec s;
  s.width = 20;
  s.height = 10;
  // JPEG bytes under a .png name must decode. A width of 20 shows the frame header was read.
  auto [jpg, jerr] = MakeThumbnail(write("photo.png", makeJPEG(s)));
  ASSERT_FALSE(jerr) << jerr.message();
  EXPECT_EQ(jpg.width, 20u);

  const std::string gif = "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00,"
                          "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;";
  struct Case {
    const char* name;
    std::string content;
  } unknown[] = {
      {"a.gif", gif},
      {"a.png", gif},
      {"notes.png", "just some text\n"},
      {"empty.jpg", ""},
      {"one.jpg", "\xff"},
      {"short.png", "\x89PNG"},
  };
  for (const auto& c : unknown) {
    auto [im, uerr] = MakeThumbnail(write(c.name, Bytes(c.content.begin(), c.content.end())));
    ASSERT_TRUE(uerr) << c.name;
    EXPECT_EQ(uerr.message(), "image: unknown format") << c.name;
    EXPECT_TRUE(im.empty());
  }
}

TEST_F(ThumbnailFiles, MissingFileGivesTheOpeningError) {
  std::string p = dir_ + "/nothing.png";
  auto [im, err] = MakeThumbnail(p);
  ASSERT_TRUE(err);
  // The message is "open", the path and the system's text for a missing file.
  EXPECT_EQ(err.message(), "open " + p + ": No such file or directory");
}

// Every prefix of a valid file is refused with the decoder's error, from memory and from
// a file, never accepted and never a crash.
TEST_F(ThumbnailFiles, TruncatedFilesAreRefused) {
  // Interlaced RGBA and progressive JPEG make the decoders go through several passes, so a cut can
  // land inside any pass.
  PNGSpec ps{30, 20, PNG_COLOR_TYPE_RGB_ALPHA, 8, true, false};
  JPEGSpec js;
  js.width = 30;
  js.height = 20;
  js.progressive = true;
  // The whole file must decode first. Otherwise the prefix failures below would prove nothing.
  for (const Bytes& whole : {makePNG(ps), makeJPEG(js)}) {
    ASSERT_FALSE(DecodeImageBytes(whole).second);
    // n runs from 0 to size-1, so every proper prefix is tried, including the empty one.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      Bytes prefix(whole.begin(), whole.begin() + std::ptrdiff_t(n));
      auto [im, err] = DecodeImageBytes(prefix);
      ASSERT_TRUE(err) << "prefix of " << n << " bytes was accepted";
      EXPECT_TRUE(im.empty());
      EXPECT_FALSE(err.message().empty());
    }
    // MakeThumbnail is checked at two cut points only: half the file and all but the last byte.
    for (std::size_t n : {whole.size() / 2, whole.size() - 1}) {
      auto [im, err] = MakeThumbnail(write("cut", Bytes(whole.begin(), whole.begin() + std::ptrdiff_t(n))));
      EXPECT_TRUE(err);
    }
  }
}

TEST_F(ThumbnailFiles, DamagedPNGGivesTheDecodersError) {
  Bytes png = makePNG(PNGSpec{30, 20, PNG_COLOR_TYPE_RGB, 8, false, false});
  // The trailing IEND chunk takes the last 12 bytes and the IDAT CRC the 4 before them, so size-20
  // falls among the last 4 bytes of IDAT data.
  png[png.size() - 20] ^= 0x55;  // inside the IDAT data, so its CRC no longer matches
  auto [im, err] = MakeThumbnail(write("bad.png", png));
  ASSERT_TRUE(err);
  // rfind at position 0 tests that the message starts with "png: ".
  EXPECT_EQ(err.message().rfind("png: ", 0), 0u) << err.message();
}

// A few hundred bytes that declare an enormous picture are refused from the header, before
// any pixel memory is taken.
TEST_F(ThumbnailFiles, DecompressionBombsAreRefused) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  const std::uint32_t side = 100000;
  // Width and height are each 100000 in big-endian order, then bit depth 8 and colour type 6
  // (RGBA), with no interlace. That is 10^10 pixels, a hundred times kMaxDecodePixels.
  Bytes ihdr = {std::uint8_t(side >> 24), std::uint8_t(side >> 16), std::uint8_t(side >> 8), std::uint8_t(side),
                std::uint8_t(side >> 24), std::uint8_t(side >> 16), std::uint8_t(side >> 8), std::uint8_t(side),
                8, 6, 0, 0, 0};
  appendChunk(&png, "IHDR", ihdr);
  // 64 KiB of zeros compresses to a small IDAT, so the whole file stays tiny while claiming the
  // huge size.
  Bytes zeros(64 * 1024, 0);
  Bytes idat(compressBound(uLong(zeros.size())));
  uLongf idatLen = uLongf(idat.size());
  ASSERT_EQ(compress(idat.data(), &idatLen, zeros.data(), uLong(zeros.size())), Z_OK);
  idat.resize(idatLen);
  appendChunk(&png, "IDAT", idat);
  appendChunk(&png, "IEND", {});

  auto [im, err] = MakeThumbnail(write("bomb.png", png));
  ASSERT_TRUE(err);
  // The refusal must name the declared size, which shows it came from the header.
  EXPECT_NE(err.message().find("100000x100000"), std::string::npos) << err.message();

  // The same in a JPEG: a valid small file whose frame header claims 60000 x 60000.
  JPEGSpec s;
  s.width = 16;
  s.height = 16;
  Bytes jpg = makeJPEG(s);
  bool patched = false;
  // Starts after the 2-byte start-of-image marker. The bound keeps i+8, the last width byte,
  // inside the file.
  for (std::size_t i = 2; i + 9 < jpg.size(); ++i) {
    if (jpg[i] == 0xFF && jpg[i + 1] == 0xC0) {  // SOF0: length(2) precision(1) height(2) width(2)
      // Overwrites height and width, each stored big-endian in two bytes, with the values the
      // assertion below expects: 60000x60000.
      jpg[i + 5] = 0xEA, jpg[i + 6] = 0x60, jpg[i + 7] = 0xEA, jpg[i + 8] = 0x60;
      patched = true;
      break;
    }
  }
  ASSERT_TRUE(patched);
  auto [jim, jerr] = MakeThumbnail(write("bomb.jpg", jpg));
  ASSERT_TRUE(jerr);
  EXPECT_NE(jerr.message().find("60000x60000"), std::string::npos) << jerr.message();
}

TEST(PNGImageToBytes, EncodesEveryPixelModelLosslessly) {
  for (int channels = 1; channels <= 4; ++channels) {
    SCOPED_TRACE(channels);
    Image im = noisyImage(123, 45, channels);
    auto [bytes, err] = PNGImageToBytes(im);
    ASSERT_FALSE(err) << err.message();
    ASSERT_GE(bytes.size(), 8u);
    // Compared with the standard 8-byte PNG signature.
    EXPECT_EQ(std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8), 0);
    // Only the chunks the pixels need: no colour profile, gamma or text.
    auto types = chunkTypes(bytes);
    ASSERT_GE(types.size(), 3u);
    EXPECT_EQ(types.front(), "IHDR");
    EXPECT_EQ(types.back(), "IEND");
    // Every chunk between the first and the last must be IDAT, so any ancillary chunk fails the
    // test.
    for (std::size_t i = 1; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], "IDAT");

    auto [back, derr] = DecodeImageBytes(bytes);
    ASSERT_FALSE(derr) << derr.message();
    EXPECT_EQ(back.width, 123u);
    EXPECT_EQ(back.height, 45u);
    EXPECT_EQ(back.channels, channels);
    // A round trip through the module's own decoder must give back every byte at every channel
    // count.
    EXPECT_EQ(back.pix, im.pix);
  }
}

TEST(PNGImageToBytes, RefusesAnEmptyImage) {
  auto [bytes, err] = PNGImageToBytes(Image{});
  EXPECT_TRUE(err);
  EXPECT_TRUE(bytes.empty());
}

TEST(PNGImageToBytes, ThumbnailOfAFileRoundTrips) {
  // A plain TEST without the fixture, so it makes and removes its own temporary directory.
  char tmpl[] = "/tmp/thumbnail_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/wide.png";
  {
    auto bytes = encode(noisyImage(1000, 500, 4));
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  }
  auto [thumb, err] = MakeThumbnail(path);
  ASSERT_FALSE(err) << err.message();
  auto [bytes, eerr] = PNGImageToBytes(thumb);
  ASSERT_FALSE(eerr);
  auto [back, derr] = DecodeImageBytes(bytes);
  ASSERT_FALSE(derr);
  EXPECT_EQ(back.width, 400u);
  EXPECT_EQ(back.height, 200u);
  // The shrunk 400x200 RGBA thumbnail must survive encoding and decoding byte for byte.
  EXPECT_EQ(back.pix, thumb.pix);
  std::filesystem::remove_all(tmpl);
}

Image flatImage(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> px) {
  Image im;
  im.width = w;
  im.height = h;
  // The channel count is the length of the pixel value, so the colour lists below cover grey,
  // grey+alpha, RGB and RGBA.
  im.channels = int(px.size());
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) im.pix.insert(im.pix.end(), px.begin(), px.end());
  return im;
}

TEST(Resample, FlatColourStaysFlat) {
  struct Case {
    std::uint32_t w, h, toW, toH;
  } sizes[] = {{1000, 999, 400, 399}, {1000, 1, 400, 1}, {401, 401, 400, 400}, {7, 1000, 3, 400}, {4000, 30, 400, 3}};
  // Colours with alpha below 255, such as {10, 20, 30, 40}, check that alpha weighting divides
  // back to the exact colour.
  std::vector<std::vector<std::uint8_t>> colours = {{0}, {255}, {77, 200}, {1, 128, 254}, {10, 20, 30, 40}, {255, 0, 255, 255}};
  for (const auto& s : sizes) {
    for (const auto& c : colours) {
      Image out = Resample(flatImage(s.w, s.h, c), s.toW, s.toH);
      ASSERT_EQ(out.width, s.toW);
      ASSERT_EQ(out.height, s.toH);
      ASSERT_EQ(out.channels, int(c.size()));
      for (std::size_t i = 0; i < out.pix.size(); ++i) {
        // Exact equality: with normalised weights a flat input must not drift by even one step.
        ASSERT_EQ(out.pix[i], c[i % c.size()]) << s.w << "x" << s.h << " sample " << i;
      }
    }
  }
}

// Average of one channel: the sum over every channels-th sample divided by the pixel count.
double mean(const Image& im, int channel) {
  double sum = 0;
  for (std::size_t i = std::size_t(channel); i < im.pix.size(); i += std::size_t(im.channels)) sum += im.pix[i];
  return sum / (double(im.pix.size()) / im.channels);
}

TEST(Resample, KeepsThePatternsMean) {
  // A fine checkerboard shrinks to its mean grey; stripes across one axis keep theirs too.
  Image checker;
  checker.width = 1000;
  checker.height = 800;
  checker.channels = 1;
  for (std::uint32_t y = 0; y < 800; ++y)
    for (std::uint32_t x = 0; x < 1000; ++x) checker.pix.push_back((x + y) % 2 ? 255 : 0);
  // 1000x800 to 400x320 is a factor of 2.5 on both axes. Alternating 0 and 255 must average out to
  // about 127.5 at every output pixel.
  Image out = Resample(checker, 400, 320);
  EXPECT_NEAR(mean(out, 0), 127.5, 1.0);
  for (auto p : out.pix) ASSERT_NEAR(p, 127.5, 3);

  Image stripes = noisyImage(1200, 900, 3);
  // i/3/1200 is the row index, so rows alternate in bands of 50 between 30 and 220 in all three
  // channels. noisyImage supplies only the size and buffer.
  for (std::size_t i = 0; i < stripes.pix.size(); ++i) stripes.pix[i] = ((i / 3 / 1200) / 50) % 2 ? 220 : 30;
  Image s = Resample(stripes, 400, 300);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(mean(s, c), mean(stripes, c), 1.0);
}

TEST(Resample, TransparentColourDoesNotBleed) {
  // Left half invisible red, right half opaque blue: no visible pixel may turn reddish.
  Image im;
  im.width = 1000;
  im.height = 600;
  im.channels = 4;
  for (std::uint32_t y = 0; y < 600; ++y)
    for (std::uint32_t x = 0; x < 1000; ++x) {
      if (x < 500) im.pix.insert(im.pix.end(), {255, 0, 0, 0});
      else im.pix.insert(im.pix.end(), {0, 0, 255, 255});
    }
  Image out = Resample(im, 400, 240);
  int visible = 0;
  for (std::size_t i = 0; i < out.pix.size(); i += 4) {
    if (out.pix[i + 3] == 0) continue;
    ++visible;
    ASSERT_EQ(out.pix[i], 0) << "pixel " << i / 4;
    ASSERT_EQ(out.pix[i + 2], 255) << "pixel " << i / 4;
  }
  // The opaque right half maps to 200 columns x 240 rows = 48000 pixels. The bound allows 400
  // fewer, about two columns' worth at the seam.
  EXPECT_GT(visible, 400 * 240 / 2 - 400);
}

TEST(Resample, FollowsALinearRamp) {
  // The filter's weights are normalised and symmetric, so a ramp maps to the ramp, along
  // either axis.
  for (bool vertical : {false, true}) {
    SCOPED_TRACE(vertical ? "vertical" : "horizontal");
    Image ramp;
    ramp.width = vertical ? 10 : 1000;
    ramp.height = vertical ? 1000 : 10;
    ramp.channels = 1;
    for (std::uint32_t y = 0; y < ramp.height; ++y)
      for (std::uint32_t x = 0; x < ramp.width; ++x)
        ramp.pix.push_back(std::uint8_t(std::lround((vertical ? y : x) * 255.0 / 999)));
    Image out = Resample(ramp, vertical ? 4 : 400, vertical ? 400 : 4);
    // Output pixels 0..19 and 380..399 are skipped, where the filter's support meets the picture's
    // edge.
    for (std::uint32_t i = 20; i < 380; ++i) {
      // The scale is 1000/400 = 2.5. For example, i=20 maps to 50.75, where the ramp is
      // 50.75*255/999 ≈ 12.95.
      double centre = (i + 0.5) * 2.5 - 0.5;  // source coordinate of destination pixel i
      // Reads position i along the ramp's axis: column 1 of a 4-wide output when vertical, row 1
      // (offset 400) of a 4-tall output when horizontal.
      std::uint8_t got = vertical ? out.pix[std::size_t(i) * 4 + 1] : out.pix[400 + i];
      EXPECT_NEAR(got, centre * 255 / 999, 1.0) << i;
    }
  }
}

// A picture that must be shrunk is decoded row batch by row batch straight into the
// resampler; the result must be exactly that of decoding it whole and resampling.
TEST_F(ThumbnailFiles, StreamedShrinkEqualsWholeDecodeThenResample) {
  struct Case {
    const char* name;
    Bytes file;
  };
  auto jpeg = [](J_COLOR_SPACE in, bool progressive, std::uint32_t w, std::uint32_t h) {
    JPEGSpec s;
    s.width = w;
    s.height = h;
    s.in = in;
    s.progressive = progressive;
    std::uint8_t c[4] = {200, 90, 30, 60};
    std::memcpy(s.color, c, 4);
    return makeJPEG(s);
  };
  // Every case exceeds the box on at least one axis, for example 2000x37 to 400x7 and 450x401 to
  // 400x356, so MakeThumbnail must take its shrinking path.
  std::vector<Case> cases = {
      {"RGB PNG", encode(noisyImage(1001, 999, 3))},
      {"RGBA PNG", encode(noisyImage(517, 1300, 4))},
      {"grey+alpha PNG", encode(noisyImage(2000, 37, 2))},
      {"grey PNG", encode(noisyImage(450, 401, 1))},
      {"16-bit RGBA PNG", makePNG(PNGSpec{800, 1000, PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false})},
      {"palette tRNS PNG", makePNG(PNGSpec{1000, 500, PNG_COLOR_TYPE_PALETTE, 8, false, true})},
      {"interlaced PNG", makePNG(PNGSpec{640, 480, PNG_COLOR_TYPE_RGB, 8, true, false})},
      {"RGB JPEG", makeNoisyJPEG(1000, 750)},
      {"progressive JPEG", jpeg(JCS_RGB, true, 900, 1200)},
      {"grey JPEG", jpeg(JCS_GRAYSCALE, false, 1000, 999)},
      {"CMYK JPEG", jpeg(JCS_CMYK, false, 1024, 64)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = write("s", c.file);
    auto [whole, err] = DecodeImage(p);
    ASSERT_FALSE(err) << err.message();
    auto [w, h] = ThumbnailSize(whole.width, whole.height);
    // Guards the premise: a picture that fit would return unresampled and not exercise the
    // streamed path.
    ASSERT_TRUE(w < whole.width || h < whole.height);
    Image want = Resample(whole, w, h);
    auto [thumb, terr] = MakeThumbnail(p);
    ASSERT_FALSE(terr) << terr.message();
    EXPECT_EQ(thumb.width, w);
    EXPECT_EQ(thumb.height, h);
    EXPECT_EQ(thumb.channels, whole.channels);
    // The comparison is exact: batching the rows must not change a single sample.
    EXPECT_TRUE(thumb.pix == want.pix);
  }
}

}  // namespace
}  // namespace img
