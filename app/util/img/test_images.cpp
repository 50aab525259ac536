/*
 * Builds small test images in memory and inspects them. photo makes repeatable pixels from
 * gradients, blobs and Noise, and MakePNG, MakeJPEG and MakeGIF wrap them in each format, while
 * MakeBMP writes a flat fill. DecodePNG and DecodeJPEG run full decodes through libpng's
 * simplified API and libjpeg, and report sizes, sampling, quantisation tables and saved Exif and
 * ICC bytes. ExifOrientation reads the orientation back out of such Exif bytes. Problems show up
 * as non-fatal gtest expectations or in Decoded::error.
 */
#include "app/util/img/test_images.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

namespace img::testing {
namespace {

// Small deterministic noise source (xorshift32).
struct Noise {
  // A xorshift state of zero stays zero forever, so the constructor maps seed 0 to 1.
  std::uint32_t s;
  explicit Noise(std::uint32_t seed) : s(seed ? seed : 1) {}
  int next(int span) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    // Centres the result on zero: for span 24 it lies in -12..11.
    return static_cast<int>(s % static_cast<std::uint32_t>(span)) - span / 2;
  }
};

// Out-of-range values are pinned first, then the cast truncates, so 12.9 becomes 12.
std::uint8_t clamp8(double v) { return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Gradients, two soft blobs and noise: something between a photo and a test card.
std::vector<std::uint8_t> photo(int w, int h, int channels, std::uint32_t seed) {
  // Pixels are interleaved, channels bytes each. channels must be 1 to 4 because base holds four
  // values.
  std::vector<std::uint8_t> px(static_cast<size_t>(w) * h * channels);
  Noise n(seed);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double fx = static_cast<double>(x) / w, fy = static_cast<double>(y) / h;
      double blob = 90 * std::exp(-((fx - 0.3) * (fx - 0.3) + (fy - 0.4) * (fy - 0.4)) * 12) -
                    70 * std::exp(-((fx - 0.75) * (fx - 0.75) + (fy - 0.7) * (fy - 0.7)) * 18);
      double base[4] = {40 + 160 * fx + blob, 30 + 180 * fy + blob / 2, 200 - 150 * fx * fy - blob / 3,
                        128 + 100 * (fx - fy)};
      std::uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * channels];
      // Each channel takes one noise draw, so the same seed and size give the same pixels.
      for (int c = 0; c < channels; ++c) p[c] = clamp8(base[c] + n.next(24));
    }
  }
  return px;
}

void put32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Same layout as a chunk in a file: big-endian length, exactly four type characters, data, then a
// CRC-32 over type and data.
void pngChunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string td = std::string(type, 4) + data;
  out += td;
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()), td.size())));
}

std::string deflate(const std::string& in, int level) {
  // compressBound gives the worst case. compress2 lowers len to the bytes actually written, and
  // the resize trims the rest.
  uLongf len = compressBound(in.size());
  std::string out(len, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(in.data()),
                     in.size(), level);
  EXPECT_EQ(rc, Z_OK);
  out.resize(len);
  return out;
}

// Lays out the segment that ExifOrientation parses: IFD0 at offset 8 of the TIFF part, holding one
// 12-byte entry. That entry's value field carries the orientation as its first big-endian 16-bit
// word.
std::string exifSegment(int orientation) {
  // "Exif\0\0", a big-endian TIFF header and IFD0 with the one orientation entry.
  std::string s("Exif\0\0MM\0\x2a\0\0\0\x08", 14);
  s += std::string("\0\x01", 2);                              // one entry
  s += std::string("\x01\x12\0\x03\0\0\0\x01", 8);            // tag 0x0112, SHORT, count 1
  s.push_back(0);
  s.push_back(static_cast<char>(orientation));
  s += std::string("\0\0", 2);
  s += std::string("\0\0\0\0", 4);                            // no next IFD
  return s;
}

// libjpeg reports errors by longjmp: the functions that call it keep only plain data in
// their frames, and everything with a destructor is made by their callers.
struct JpegFail {
  // pub must stay the first member. libjpeg holds a pointer to it, and jpegError casts that
  // pointer back to the whole JpegFail.
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpegError(j_common_ptr c) {
  auto* f = reinterpret_cast<JpegFail*>(c->err);
  (*c->err->format_message)(c, f->message);
  std::longjmp(f->jump, 1);
}

void jpegMessage(j_common_ptr c, int level) {
  // Negative levels are libjpeg warnings, such as corrupt data. Turning them into errors makes
  // damaged input fail instead of decoding quietly.
  if (level < 0) jpegError(c);
}

bool encodeJpeg(const JpegOptions& opts, const std::uint8_t* px, int comps, const std::string* exif,
                unsigned char** out, unsigned long* outLen, char* err) {
  jpeg_compress_struct c;
  JpegFail fail;
  c.err = jpeg_std_error(&fail.pub);
  fail.pub.error_exit = jpegError;
  fail.pub.emit_message = jpegMessage;
  // setjmp returns nonzero when jpegError jumps back. The message is copied into err, which must
  // hold JMSG_LENGTH_MAX bytes, and the compressor is destroyed.
  if (setjmp(fail.jump)) {
    std::strcpy(err, fail.message);
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  // libjpeg allocates the output buffer and sets *out and *outLen; MakeJPEG frees it.
  jpeg_mem_dest(&c, out, outLen);
  c.image_width = static_cast<JDIMENSION>(opts.width);
  c.image_height = static_cast<JDIMENSION>(opts.height);
  c.input_components = comps;
  c.in_color_space = comps == 1 ? JCS_GRAYSCALE : comps == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  // TRUE limits the quantisation tables to baseline-compatible values.
  jpeg_set_quality(&c, opts.quality, TRUE);
  if (opts.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  // Markers go after jpeg_start_compress and before the first scanline. Exif goes first as APP1,
  // followed by the ICC profile.
  if (exif != nullptr)
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif->data()),
                      static_cast<unsigned>(exif->size()));
  if (!opts.icc.empty())
    jpeg_write_icc_profile(&c, reinterpret_cast<const JOCTET*>(opts.icc.data()),
                           static_cast<unsigned>(opts.icc.size()));
  size_t stride = static_cast<size_t>(opts.width) * comps;
  while (c.next_scanline < c.image_height) {
    // Row y starts y*stride bytes into the packed pixels.
    JSAMPROW row = const_cast<JSAMPROW>(px + c.next_scanline * stride);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

// Plain results of a JPEG decode, filled by decodeJpeg.
struct JpegInfo {
  // ncomp is the component count stored in the file, and comps is the decoder's output count. h
  // and v keep at most four components.
  int width, height, comps, progressive, ncomp;
  int h[4], v[4];
  int haveQ[2];
  unsigned short q[2][64];
  // A malloc'd copy of the first Exif APP1 segment, which the caller frees.
  unsigned char* exif;
  unsigned exifLen;
  unsigned char* icc;
  unsigned iccLen;
};

bool decodeJpeg(const unsigned char* data, unsigned long len, JpegInfo* info, char* err) {
  jpeg_decompress_struct d;
  JpegFail fail;
  d.err = jpeg_std_error(&fail.pub);
  fail.pub.error_exit = jpegError;
  fail.pub.emit_message = jpegMessage;
  if (setjmp(fail.jump)) {
    std::strcpy(err, fail.message);
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, data, len);
  // Both markers must be saved before the header is read. jpeg_read_icc_profile looks for the
  // profile in APP2.
  jpeg_save_markers(&d, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&d, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&d, TRUE);
  info->progressive = d.progressive_mode ? 1 : 0;
  info->ncomp = d.num_components;
  for (int i = 0; i < d.num_components && i < 4; ++i) {
    info->h[i] = d.comp_info[i].h_samp_factor;
    info->v[i] = d.comp_info[i].v_samp_factor;
  }
  for (int t = 0; t < 2; ++t) {
    info->haveQ[t] = d.quant_tbl_ptrs[t] != nullptr;
    if (info->haveQ[t])
      for (int k = 0; k < 64; ++k) info->q[t][k] = d.quant_tbl_ptrs[t]->quantval[k];
  }
  for (jpeg_saved_marker_ptr m = d.marker_list; m != nullptr; m = m->next) {
    // Only the first APP1 starting with the Exif tag is kept. info must start zeroed so that exif
    // is null.
    if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0 &&
        info->exif == nullptr) {
      info->exif = static_cast<unsigned char*>(std::malloc(m->data_length));
      std::memcpy(info->exif, m->data, m->data_length);
      info->exifLen = m->data_length;
    }
  }
  // Allocates info->icc when a profile is present; the caller frees it.
  jpeg_read_icc_profile(&d, &info->icc, &info->iccLen);
  jpeg_start_decompress(&d);
  info->width = static_cast<int>(d.output_width);
  info->height = static_cast<int>(d.output_height);
  info->comps = d.output_components;
  JSAMPARRAY row = (*d.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&d), JPOOL_IMAGE,
                                         d.output_width * static_cast<JDIMENSION>(d.output_components), 1);
  while (d.output_scanline < d.output_height) jpeg_read_scanlines(&d, row, 1);
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return true;
}

}  // namespace

std::string FakeICC(std::size_t size) {
  // Rounds up to a multiple of four, with a floor of 132: 10 gives 132 and 601 gives 604.
  size = std::max<std::size_t>(132, (size + 3) / 4 * 4);
  std::string p(size, '\0');
  auto set32 = [&](size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  set32(0, static_cast<std::uint32_t>(size));
  set32(8, 0x02100000);
  std::memcpy(&p[12], "mntrRGB XYZ ", 12);
  std::memcpy(&p[36], "acsp", 4);
  set32(68, 0x0000F6D6);  // D50 illuminant
  set32(72, 0x00010000);
  set32(76, 0x0000D32D);
  for (size_t i = 132; i < size; ++i) p[i] = static_cast<char>(i * 7);  // opaque tail
  return p;
}

std::string MakePNG(const PngOptions& s) {
  int ch = s.alpha ? 4 : 3;
  auto px = photo(s.width, s.height, ch, s.seed);
  std::string raw;
  // Each row is a filter byte plus width*ch pixel bytes. A 2x2 RGBA image needs 2*(1+8) = 18
  // bytes.
  raw.reserve(static_cast<size_t>(s.height) * (1 + s.width * ch));
  for (int y = 0; y < s.height; ++y) {
    raw.push_back(0);  // filter: none
    raw.append(reinterpret_cast<const char*>(&px[static_cast<size_t>(y) * s.width * ch]),
               static_cast<size_t>(s.width) * ch);
  }
  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, static_cast<std::uint32_t>(s.width));
  put32(ihdr, static_cast<std::uint32_t>(s.height));
  // Bit depth 8 and colour type 6 (RGBA) or 2 (RGB), followed by compression, filter and
  // interlace, all 0.
  ihdr += std::string({8, static_cast<char>(s.alpha ? 6 : 2), 0, 0, 0});
  pngChunk(out, "IHDR", ihdr);
  switch (s.colour) {
    case PngColour::None: break;
    case PngColour::SRGB: pngChunk(out, "sRGB", std::string(1, '\0')); break;
    case PngColour::Gamma: {
      std::string g;
      put32(g, 45455);
      pngChunk(out, "gAMA", g);
      break;
    }
    case PngColour::ICC:
      // The iCCP data holds the profile name, its zero terminator, compression method 0, then the
      // zlib stream.
      pngChunk(out, "iCCP", std::string("test\0\0", 6) + deflate(FakeICC(600), 9));
      break;
  }
  // Pixel rows use the fastest compression level, while the ICC profile above uses the best.
  pngChunk(out, "IDAT", deflate(raw, 1));
  pngChunk(out, "IEND", "");
  return out;
}

std::string MakeJPEG(const JpegOptions& s) {
  int comps = s.kind == JpegKind::Grey ? 1 : s.kind == JpegKind::CMYK ? 4 : 3;
  auto px = photo(s.width, s.height, comps, s.seed);
  // An orientation of 0 or below writes no Exif segment.
  std::string exif = s.exifOrientation > 0 ? exifSegment(s.exifOrientation) : "";
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  char err[JMSG_LENGTH_MAX] = "";
  bool ok = encodeJpeg(s, px.data(), comps, exif.empty() ? nullptr : &exif, &buf, &len, err);
  EXPECT_TRUE(ok) << err;
  // On failure the result is empty, and the failed expectation above carries libjpeg's message.
  std::string out = ok ? std::string(reinterpret_cast<char*>(buf), len) : "";
  if (ok) std::free(buf);
  return out;
}

std::string MakeGIF(int w, int h, std::uint32_t seed) {
  // One channel: each grey value serves directly as a colour-table index.
  auto px = photo(w, h, 1, seed);
  std::string g("GIF89a", 6);
  auto put16 = [&](int v) {
    g.push_back(static_cast<char>(v & 0xff));
    g.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  put16(w);
  put16(h);
  g += std::string("\xf7\0\0", 3);  // global colour table of 256 entries
  for (int i = 0; i < 256; ++i) {
    g.push_back(static_cast<char>(i));
    g.push_back(static_cast<char>((i * 3 / 4 + 20) & 0xff));
    g.push_back(static_cast<char>(255 - i));
  }
  // The image descriptor starts at 0,0 and covers the whole screen; the zero flags byte below
  // means no local colour table.
  g.push_back(',');
  put16(0);
  put16(0);
  put16(w);
  put16(h);
  g.push_back(0);
  g.push_back(8);  // minimum code size
  // 9-bit codes with a clear code often enough that the code width never grows.
  std::string codes;
  std::uint32_t bits = 0;
  int nbits = 0;
  // Packs 9-bit codes least significant bit first and flushes whole bytes, so at most 7 bits stay
  // pending.
  auto emit = [&](int code) {
    bits |= static_cast<std::uint32_t>(code) << nbits;
    nbits += 9;
    while (nbits >= 8) {
      codes.push_back(static_cast<char>(bits & 0xff));
      bits >>= 8;
      nbits -= 8;
    }
  };
  emit(256);
  for (size_t i = 0; i < px.size(); ++i) {
    // Starting from 258 after each clear, 250 codes add at most 249 table entries, well short of
    // 512.
    if (i > 0 && i % 250 == 0) emit(256);
    emit(px[i]);
  }
  // 257 ends the data. Any pending partial byte is flushed next.
  emit(257);
  if (nbits > 0) codes.push_back(static_cast<char>(bits & 0xff));
  // The code bytes go out in sub-blocks of at most 255 bytes, each preceded by its length byte.
  // For example, 600 code bytes become blocks of 255, 255 and 90.
  for (size_t i = 0; i < codes.size(); i += 255) {
    size_t n = std::min<size_t>(255, codes.size() - i);
    g.push_back(static_cast<char>(n));
    g.append(codes, i, n);
  }
  // A zero-length block ends the image data, and ';' ends the file.
  g.push_back(0);
  g.push_back(';');
  return g;
}

std::string MakeBMP(int w, int h) {
  // Rows are padded to a multiple of four bytes. For w=5, 15 bytes pad to 16, and with h=2 the
  // file is 54+32 = 86 bytes.
  int stride = (w * 3 + 3) / 4 * 4;
  std::uint32_t size = 54 + static_cast<std::uint32_t>(stride * h);
  std::string b("BM", 2);
  auto le32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  le32(size);
  le32(0);
  // Pixel data starts right after the 14-byte file header and the 40-byte info header written
  // next.
  le32(54);
  le32(40);
  le32(static_cast<std::uint32_t>(w));
  le32(static_cast<std::uint32_t>(h));
  // One little-endian word holds 1 plane in its low half and 24 bits per pixel in its high half.
  le32(1 | (24 << 16));
  for (int i = 0; i < 6; ++i) le32(0);
  // Every pixel and padding byte is 0x80.
  b.resize(size, '\x80');
  return b;
}

Decoded DecodePNG(const std::string& bytes) {
  Decoded d;
  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&im, bytes.data(), bytes.size())) {
    d.error = im.message;
    return d;
  }
  // Asking for RGBA sizes the buffer for any input colour type. The pixels are decoded and
  // dropped, and only the dimensions are reported.
  im.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(im));
  if (!png_image_finish_read(&im, nullptr, px.data(), 0, nullptr)) {
    d.error = im.message;
    png_image_free(&im);
    return d;
  }
  d.ok = true;
  d.width = static_cast<int>(im.width);
  d.height = static_cast<int>(im.height);
  d.components = 4;
  return d;
}

Decoded DecodeJPEG(const std::string& bytes) {
  Decoded d;
  JpegInfo info;
  std::memset(&info, 0, sizeof info);
  char err[JMSG_LENGTH_MAX] = "";
  bool ok = decodeJpeg(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &info, err);
  // Exif and ICC bytes are copied into the result even when decoding failed, and both malloc'd
  // buffers are freed in every case.
  if (info.exif != nullptr) d.exif.assign(reinterpret_cast<char*>(info.exif), info.exifLen);
  if (info.icc != nullptr) d.icc.assign(reinterpret_cast<char*>(info.icc), info.iccLen);
  std::free(info.exif);
  std::free(info.icc);
  if (!ok) {
    d.error = err;
    return d;
  }
  d.ok = true;
  d.width = info.width;
  d.height = info.height;
  d.components = info.comps;
  d.progressive = info.progressive != 0;
  for (int i = 0; i < info.ncomp && i < 4; ++i) d.sampling.emplace_back(info.h[i], info.v[i]);
  for (int t = 0; t < 2; ++t)
    if (info.haveQ[t]) d.quantTable[t].assign(info.q[t], info.q[t] + 64);
  return d;
}

bool LooksLikeGIF(const std::string& b) {
  // A file cut short loses the ';' that MakeGIF writes last, so it fails this check.
  return b.size() > 13 && b.compare(0, 4, "GIF8") == 0 && b.back() == ';';
}

int ExifOrientation(const std::string& exif) {
  // Needs at least 14 bytes: the Exif tag plus the 8-byte TIFF header read below.
  if (exif.size() < 14 || exif.compare(0, 6, std::string("Exif\0\0", 6)) != 0) return 0;
  const std::string t = exif.substr(6);
  // "MM" means big-endian; anything else is read as little-endian.
  bool be = t.compare(0, 2, "MM") == 0;
  auto u16 = [&](size_t at) -> unsigned {
    auto a = static_cast<unsigned char>(t[at]), b = static_cast<unsigned char>(t[at + 1]);
    return be ? (a << 8 | b) : (b << 8 | a);
  };
  auto u32 = [&](size_t at) -> size_t { return be ? (u16(at) << 16 | u16(at + 2)) : (u16(at + 2) << 16 | u16(at)); };
  // The first directory's offset is counted from the start of the TIFF header.
  size_t ifd = u32(4);
  if (ifd + 2 > t.size()) return 0;
  unsigned n = u16(ifd);
  // Entries are 12 bytes after a 2-byte count, and only whole entries are read. For
  // exifSegment(6), ifd is 8, the entry at 10 has tag 0x0112, and its value at 18 gives 6.
  for (unsigned i = 0; i < n && ifd + 2 + 12 * (i + 1) <= t.size(); ++i) {
    size_t e = ifd + 2 + 12 * i;
    // Only the first 16-bit word of the value field is read.
    if (u16(e) == 0x0112) return static_cast<int>(u16(e + 8));
  }
  return 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The expectation is not fatal, so an unreadable path still returns.
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing first flushes the buffered bytes, so a failed write shows up in the check.
  out.close();
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

std::string TempDir(const std::string& tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / ("vesk-" + tag + "-XXXXXX")).string();
  // mkdtemp fills in the XXXXXX inside tmpl, so tmpl names the created directory.
  char* made = ::mkdtemp(tmpl.data());
  EXPECT_NE(made, nullptr) << "mkdtemp " << tmpl;
  return tmpl;
}

}  // namespace img::testing
