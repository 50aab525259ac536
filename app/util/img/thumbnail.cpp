#include "app/util/img/thumbnail.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>  // needs <cstdio> first
#include <jerror.h>
#include <png.h>

// libpng and libjpeg report fatal errors by longjmp. Every setjmp below sits in a small
// function whose frame holds only raw pointers and plain values, and the jump only ever
// crosses the libraries' own C frames and error callbacks that own nothing. Everything
// that needs freeing (decoder structs, files, pixel buffers) belongs to the calling C++
// frame, which is never jumped over.

namespace img {
namespace {

constexpr std::uint8_t kPNGSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Where a decoder reads from: an open file or a byte range. Plain data, safe to share
// with the C callbacks.
struct Source {
  std::FILE* file = nullptr;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
};

// A decoder's error text, filled in by the error callbacks before they jump.
struct ErrorText {
  char text[JMSG_LENGTH_MAX + 16] = {0};
};

struct Header {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  bool tooLarge = false;
};

bool TooLarge(std::uint64_t width, std::uint64_t height) { return width * height > kMaxDecodePixels; }

util::Error TooLargeError(std::uint64_t width, std::uint64_t height) {
  return util::Error(fmt::format("image: {}x{} pixels is more than the limit of {} pixels", width, height,
                                 kMaxDecodePixels));
}

// ---------------------------------------------------------------------------------------
// PNG decoding

extern "C" void pngFail(png_structp png, png_const_charp msg) {
  auto* e = static_cast<ErrorText*>(png_get_error_ptr(png));
  std::snprintf(e->text, sizeof e->text, "png: %s", msg);
  png_longjmp(png, 1);
}

extern "C" void pngIgnoreWarning(png_structp, png_const_charp) {}

extern "C" void pngRead(png_structp png, png_bytep out, size_t n) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  if (src->file != nullptr) {
    if (std::fread(out, 1, n, src->file) != n) png_error(png, std::ferror(src->file) ? "read error" : "unexpected EOF");
    return;
  }
  if (src->size - src->pos < n) png_error(png, "unexpected EOF");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}

// Reads the header and sets up the conversion of every kind of PNG to 8-bit samples:
// palette to RGB, low bit depths to 8, a tRNS colour to an alpha channel, 16 bits scaled
// to 8, interlaced rows put together. Returns false after a libpng error.
bool pngReadHeader(png_structp png, png_infop info, Header* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  out->width = width;
  out->height = height;
  if (TooLarge(width, height)) {
    out->tooLarge = true;
    return false;
  }
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out->channels = png_get_channels(png, info);
  if (png_get_bit_depth(png, info) != 8 || out->channels < 1 || out->channels > 4) {
    png_error(png, "unsupported pixel layout");
  }
  return true;
}

bool pngReadRows(png_structp png, png_infop info, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, info);
  return true;
}

struct PNGReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PNGReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

std::pair<Image, util::Error> decodePNG(Source* src) {
  ErrorText err;
  PNGReader r;
  r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, pngFail, pngIgnoreWarning);
  if (r.png == nullptr) return {Image{}, util::Error("png: out of memory")};
  r.info = png_create_info_struct(r.png);
  if (r.info == nullptr) return {Image{}, util::Error("png: out of memory")};
  png_set_read_fn(r.png, src, pngRead);

  Header h;
  if (!pngReadHeader(r.png, r.info, &h)) {
    if (h.tooLarge) return {Image{}, TooLargeError(h.width, h.height)};
    return {Image{}, util::Error(err.text)};
  }
  Image im;
  im.width = h.width;
  im.height = h.height;
  im.channels = h.channels;
  im.pix.resize(im.stride() * im.height);
  std::vector<png_bytep> rows(im.height);
  for (std::uint32_t y = 0; y < im.height; ++y) rows[y] = im.pix.data() + std::size_t(y) * im.stride();
  if (!pngReadRows(r.png, r.info, rows.data())) return {Image{}, util::Error(err.text)};
  return {std::move(im), util::Error()};
}

// ---------------------------------------------------------------------------------------
// JPEG decoding

struct JPEGError {
  jpeg_error_mgr mgr;  // first, so the library's pointer to it is a pointer to this
  std::jmp_buf jump;
  ErrorText err;
};

extern "C" void jpegFail(j_common_ptr c) {
  auto* e = reinterpret_cast<JPEGError*>(c->err);
  char msg[JMSG_LENGTH_MAX];
  (*c->err->format_message)(c, msg);
  std::snprintf(e->err.text, sizeof e->err.text, "jpeg: %s", msg);
  std::longjmp(e->jump, 1);
}

// Warnings are not printed. Running out of data is an error, not a grey bottom half: the
// library would otherwise pad a truncated file and call it decoded.
extern "C" void jpegMessage(j_common_ptr c, int level) {
  if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpegFail(c);
}

bool jpegReadHeader(j_decompress_ptr cinfo, Source* src, Header* out) {
  auto* e = reinterpret_cast<JPEGError*>(cinfo->err);
  if (setjmp(e->jump)) return false;
  if (src->file != nullptr) {
    jpeg_stdio_src(cinfo, src->file);
  } else {
    jpeg_mem_src(cinfo, src->data, static_cast<unsigned long>(src->size));
  }
  jpeg_read_header(cinfo, TRUE);
  out->width = cinfo->image_width;
  out->height = cinfo->image_height;
  if (TooLarge(cinfo->image_width, cinfo->image_height)) {
    out->tooLarge = true;
    return false;
  }
  switch (cinfo->jpeg_color_space) {
    case JCS_GRAYSCALE: cinfo->out_color_space = JCS_GRAYSCALE; break;
    case JCS_CMYK:
    case JCS_YCCK: cinfo->out_color_space = JCS_CMYK; break;
    default: cinfo->out_color_space = JCS_RGB; break;
  }
  jpeg_start_decompress(cinfo);
  out->width = cinfo->output_width;
  out->height = cinfo->output_height;
  out->channels = cinfo->output_components;
  return true;
}

bool jpegReadRows(j_decompress_ptr cinfo, JSAMPARRAY rows, JDIMENSION height) {
  auto* e = reinterpret_cast<JPEGError*>(cinfo->err);
  if (setjmp(e->jump)) return false;
  while (cinfo->output_scanline < height) {
    jpeg_read_scanlines(cinfo, rows + cinfo->output_scanline, height - cinfo->output_scanline);
  }
  jpeg_finish_decompress(cinfo);
  return true;
}

struct JPEGReader {
  jpeg_decompress_struct cinfo;
  JPEGError error;
  bool created = false;
  ~JPEGReader() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

bool jpegCreate(JPEGReader* r) {
  r->cinfo.err = jpeg_std_error(&r->error.mgr);
  r->error.mgr.error_exit = jpegFail;
  r->error.mgr.emit_message = jpegMessage;
  if (setjmp(r->error.jump)) return false;
  jpeg_create_decompress(&r->cinfo);
  r->created = true;
  return true;
}

// CMYK as the decoder gives it to RGB, in place. Files with an Adobe marker store the
// inks inverted (255 = no ink), as Photoshop writes them.
void cmykToRGB(Image* im, bool inverted) {
  std::size_t n = std::size_t(im->width) * im->height;
  std::uint8_t* p = im->pix.data();
  for (std::size_t i = 0; i < n; ++i) {
    unsigned c = p[4 * i], m = p[4 * i + 1], y = p[4 * i + 2], k = p[4 * i + 3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    p[3 * i] = static_cast<std::uint8_t>((c * k + 127) / 255);
    p[3 * i + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    p[3 * i + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
  im->channels = 3;
  im->pix.resize(n * 3);
  im->pix.shrink_to_fit();
}

std::pair<Image, util::Error> decodeJPEG(Source* src) {
  auto r = std::make_unique<JPEGReader>();
  if (!jpegCreate(r.get())) return {Image{}, util::Error(r->error.err.text)};
  Header h;
  if (!jpegReadHeader(&r->cinfo, src, &h)) {
    if (h.tooLarge) return {Image{}, TooLargeError(h.width, h.height)};
    return {Image{}, util::Error(r->error.err.text)};
  }
  if (h.channels != 1 && h.channels != 3 && h.channels != 4) {
    return {Image{}, util::Error("jpeg: unsupported number of components")};
  }
  Image im;
  im.width = h.width;
  im.height = h.height;
  im.channels = h.channels;
  im.pix.resize(im.stride() * im.height);
  std::vector<JSAMPROW> rows(im.height);
  for (std::uint32_t y = 0; y < im.height; ++y) rows[y] = im.pix.data() + std::size_t(y) * im.stride();
  if (!jpegReadRows(&r->cinfo, rows.data(), im.height)) return {Image{}, util::Error(r->error.err.text)};
  if (im.channels == 4) cmykToRGB(&im, r->cinfo.saw_Adobe_marker);
  return {std::move(im), util::Error()};
}

std::pair<Image, util::Error> decode(Source* src, const std::uint8_t* head, std::size_t n) {
  if (n >= sizeof kPNGSignature && std::memcmp(head, kPNGSignature, sizeof kPNGSignature) == 0) {
    return decodePNG(src);
  }
  if (n >= 2 && head[0] == 0xFF && head[1] == 0xD8) return decodeJPEG(src);
  return {Image{}, util::Error("image: unknown format")};
}

// ---------------------------------------------------------------------------------------
// Resampling

// Mitchell-Netravali cubic with B = C = 1/3; zero from 2 on.
double mitchell(double x) {
  constexpr double B = 1.0 / 3, C = 1.0 / 3;
  x = std::fabs(x);
  if (x < 1) return ((12 - 9 * B - 6 * C) * x * x * x + (-18 + 12 * B + 6 * C) * x * x + (6 - 2 * B)) / 6;
  if (x < 2) {
    return ((-B - 6 * C) * x * x * x + (6 * B + 30 * C) * x * x + (-12 * B - 48 * C) * x + (8 * B + 24 * C)) / 6;
  }
  return 0;
}

// The weights of the source samples that make each destination sample along one axis,
// normalised to sum to 1 (so a flat area stays flat, edges included).
struct Taps {
  std::vector<std::uint32_t> first;  // first source index of destination i
  std::vector<std::uint32_t> count;  // number of source samples of destination i
  std::vector<std::size_t> offset;   // where destination i's weights start in `weight`
  std::vector<float> weight;
};

Taps makeTaps(std::uint32_t srcLen, std::uint32_t dstLen) {
  Taps t;
  t.first.resize(dstLen);
  t.count.resize(dstLen);
  t.offset.resize(dstLen);
  const double scale = double(srcLen) / dstLen;
  const double widen = std::max(scale, 1.0);  // stretch the filter when shrinking
  const double support = 2 * widen;
  std::vector<double> w;
  for (std::uint32_t i = 0; i < dstLen; ++i) {
    const double center = (i + 0.5) * scale;  // in source coordinates, pixel centres at j + 0.5
    auto lo = static_cast<std::int64_t>(std::floor(center - support));
    auto hi = static_cast<std::int64_t>(std::ceil(center + support));
    lo = std::max<std::int64_t>(lo, 0);
    hi = std::min<std::int64_t>(hi, std::int64_t(srcLen) - 1);
    w.clear();
    double sum = 0;
    for (std::int64_t j = lo; j <= hi; ++j) {
      double k = mitchell((j + 0.5 - center) / widen);
      w.push_back(k);
      sum += k;
    }
    // Trim zero weights at both ends so the loops do no useless work.
    std::size_t a = 0, b = w.size();
    while (a < b && w[a] == 0) ++a;
    while (b > a && w[b - 1] == 0) --b;
    if (a == b || sum == 0) {  // cannot happen for a positive support; keep the nearest sample
      auto nearest = std::min<std::int64_t>(static_cast<std::int64_t>(center), srcLen - 1);
      t.first[i] = static_cast<std::uint32_t>(nearest);
      t.count[i] = 1;
      t.offset[i] = t.weight.size();
      t.weight.push_back(1.0f);
      continue;
    }
    t.first[i] = static_cast<std::uint32_t>(lo + std::int64_t(a));
    t.count[i] = static_cast<std::uint32_t>(b - a);
    t.offset[i] = t.weight.size();
    for (std::size_t k = a; k < b; ++k) t.weight.push_back(static_cast<float>(w[k] / sum));
  }
  return t;
}

// One source row as floats, colour multiplied by alpha when there is an alpha channel.
template <int C>
void loadRow(const std::uint8_t* in, std::uint32_t width, float* out) {
  const std::size_t n = std::size_t(width) * C;
  if constexpr (C == 2 || C == 4) {
    for (std::size_t x = 0; x < n; x += C) {
      const float a = in[x + C - 1] * (1.0f / 255);
      for (int c = 0; c < C - 1; ++c) out[x + c] = in[x + c] * a;
      out[x + C - 1] = in[x + C - 1];
    }
  } else {
    for (std::size_t x = 0; x < n; ++x) out[x] = in[x];
  }
}

std::uint8_t toByte(float v) {
  v = std::nearbyint(v);
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

template <int C>
void storePixel(const float* acc, std::uint8_t* out) {
  if constexpr (C == 2 || C == 4) {
    const float a = acc[C - 1];
    const std::uint8_t ab = toByte(a);
    if (ab == 0) {
      for (int c = 0; c < C; ++c) out[c] = 0;
      return;
    }
    const float un = 255.0f / a;  // colour was weighted by alpha / 255
    for (int c = 0; c < C - 1; ++c) out[c] = toByte(acc[c] * un);
    out[C - 1] = ab;
  } else {
    for (int c = 0; c < C; ++c) out[c] = toByte(acc[c]);
  }
}

template <int C>
Image resample(const Image& src, std::uint32_t width, std::uint32_t height) {
  const Taps vt = makeTaps(src.height, height);
  const Taps ht = makeTaps(src.width, width);
  const std::size_t srcRow = std::size_t(src.width) * C;

  // Vertical pass, row by row through the source: each source row is converted once and
  // added into every destination row whose filter covers it. The pass runs over whole
  // contiguous rows, which the compiler turns into vector code.
  std::vector<std::vector<std::pair<std::uint32_t, float>>> users(src.height);
  for (std::uint32_t i = 0; i < height; ++i) {
    for (std::uint32_t k = 0; k < vt.count[i]; ++k) users[vt.first[i] + k].emplace_back(i, vt.weight[vt.offset[i] + k]);
  }
  std::vector<float> mid(std::size_t(height) * srcRow, 0.0f);
  std::vector<float> line(srcRow);
  for (std::uint32_t y = 0; y < src.height; ++y) {
    if (users[y].empty()) continue;
    loadRow<C>(src.row(y), src.width, line.data());
    for (auto [i, w] : users[y]) {
      float* acc = mid.data() + std::size_t(i) * srcRow;
      const float* in = line.data();
      for (std::size_t x = 0; x < srcRow; ++x) acc[x] += w * in[x];
    }
  }

  // Horizontal pass over the few destination rows.
  Image out;
  out.width = width;
  out.height = height;
  out.channels = C;
  out.pix.resize(out.stride() * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* in = mid.data() + std::size_t(y) * srcRow;
    std::uint8_t* o = out.pix.data() + std::size_t(y) * out.stride();
    for (std::uint32_t x = 0; x < width; ++x) {
      float acc[C] = {};
      const float* w = ht.weight.data() + ht.offset[x];
      const float* p = in + std::size_t(ht.first[x]) * C;
      for (std::uint32_t k = 0; k < ht.count[x]; ++k) {
        for (int c = 0; c < C; ++c) acc[c] += w[k] * p[std::size_t(k) * C + c];
      }
      storePixel<C>(acc, o + std::size_t(x) * C);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// PNG encoding

struct Sink {
  std::vector<std::uint8_t>* bytes;
};

extern "C" void pngWrite(png_structp png, png_bytep data, size_t n) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  bool ok = true;
  try {
    sink->bytes->insert(sink->bytes->end(), data, data + n);
  } catch (...) {
    ok = false;
  }
  if (!ok) png_error(png, "out of memory");
}

extern "C" void pngFlush(png_structp) {}

bool pngWriteImage(png_structp png, png_infop info, const Image* im, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  static constexpr int kColorType[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                        PNG_COLOR_TYPE_RGB_ALPHA};
  if (im->channels < 1 || im->channels > 4) png_error(png, "unsupported number of channels");
  png_set_IHDR(png, info, im->width, im->height, 8, kColorType[im->channels], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

struct PNGWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PNGWriter() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::pair<std::uint32_t, std::uint32_t> ThumbnailSize(std::uint32_t width, std::uint32_t height) {
  if (width <= kThumbnailMaxWidth && height <= kThumbnailMaxHeight) return {width, height};
  // 64-bit products: the sizes are unsigned and the divisions truncate.
  std::uint64_t w = width, h = height;
  if (width > kThumbnailMaxWidth) {
    h = std::uint64_t(height) * kThumbnailMaxWidth / width;
    if (h == 0) h = 1;
    w = kThumbnailMaxWidth;
  }
  if (h > kThumbnailMaxHeight) {
    w = w * kThumbnailMaxHeight / h;
    if (w == 0) w = 1;
    h = kThumbnailMaxHeight;
  }
  return {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

Image Resample(const Image& src, std::uint32_t width, std::uint32_t height) {
  if (src.empty() || width == 0 || height == 0) return Image{};
  switch (src.channels) {
    case 1: return resample<1>(src, width, height);
    case 2: return resample<2>(src, width, height);
    case 3: return resample<3>(src, width, height);
    case 4: return resample<4>(src, width, height);
    default: return Image{};
  }
}

std::pair<Image, util::Error> DecodeImageBytes(std::span<const std::uint8_t> bytes) {
  Source src;
  src.data = bytes.data();
  src.size = bytes.size();
  return decode(&src, bytes.data(), bytes.size());
}

std::pair<Image, util::Error> DecodeImage(const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return {Image{}, util::ErrnoError("open", path, errno)};
  std::uint8_t head[sizeof kPNGSignature];
  std::size_t n = std::fread(head, 1, sizeof head, f.get());
  if (n < sizeof head && std::ferror(f.get())) return {Image{}, util::ErrnoError("read", path, errno)};
  if (std::fseek(f.get(), 0, SEEK_SET) != 0) return {Image{}, util::ErrnoError("seek", path, errno)};
  Source src;
  src.file = f.get();
  return decode(&src, head, n);
}

std::pair<Image, util::Error> MakeThumbnail(const std::string& path) {
  auto [im, err] = DecodeImage(path);
  if (err) return {Image{}, err};
  auto [w, h] = ThumbnailSize(im.width, im.height);
  if (w == im.width && h == im.height) return {std::move(im), util::Error()};
  return {Resample(im, w, h), util::Error()};
}

std::pair<std::vector<std::uint8_t>, util::Error> PNGImageToBytes(const Image& image) {
  if (image.empty() || image.pix.size() != image.stride() * image.height) {
    return {{}, util::Error("png: invalid image")};
  }
  ErrorText err;
  PNGWriter w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, pngFail, pngIgnoreWarning);
  if (w.png == nullptr) return {{}, util::Error("png: out of memory")};
  w.info = png_create_info_struct(w.png);
  if (w.info == nullptr) return {{}, util::Error("png: out of memory")};
  std::vector<std::uint8_t> bytes;
  bytes.reserve(4096);
  Sink sink{&bytes};
  png_set_write_fn(w.png, &sink, pngWrite, pngFlush);
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    rows[y] = const_cast<png_bytep>(image.pix.data() + std::size_t(y) * image.stride());
  }
  if (!pngWriteImage(w.png, w.info, &image, rows.data())) return {{}, util::Error(err.text)};
  return {std::move(bytes), util::Error()};
}

}  // namespace img
