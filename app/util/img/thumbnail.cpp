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
// that needs freeing (decoder structs, files, pixel buffers) belongs to a calling C++
// frame, which is never jumped over.
//
// A picture that must be shrunk is not held at full size: the decoder hands its rows over
// in small batches and the resampler folds each one into the few output rows it touches.
// Only interlaced PNGs, whose rows arrive in several passes, are decoded whole first.

namespace img {
namespace {

constexpr std::uint8_t kPNGSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::uint32_t kBatchRows = 16;  // rows handed from a decoder to the resampler at once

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
  int channels = 0;  // after the decoder's conversions; CMYK counts 4
  bool interlaced = false;
  bool tooLarge = false;
};

// Where decoded rows go. Plain data, so the setjmp-guarded readers may hold it. `rows`
// points at `batch` row pointers; after each full batch (and the last, shorter one)
// `flush` is called with the number of rows filled, unless it is null, in which case the
// row pointers cover the whole picture.
struct RowTarget {
  std::uint8_t** rows = nullptr;
  std::uint32_t batch = 0;
  void (*flush)(void* ctx, std::uint8_t* const* rows, std::uint32_t n) = nullptr;
  void* ctx = nullptr;
};

bool TooLarge(std::uint64_t width, std::uint64_t height) { return width * height > kMaxDecodePixels; }

util::Error TooLargeError(std::uint64_t width, std::uint64_t height) {
  return util::Error(fmt::format("image: {}x{} pixels is more than the limit of {} pixels", width, height,
                                 kMaxDecodePixels));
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
    t.offset[i] = t.weight.size();
    if (a == b || sum <= 0) {  // not reachable with this filter; keep the nearest sample
      t.first[i] = static_cast<std::uint32_t>(std::min<double>(center, srcLen - 1));
      t.count[i] = 1;
      t.weight.push_back(1.0f);
      continue;
    }
    t.first[i] = static_cast<std::uint32_t>(lo + std::int64_t(a));
    t.count[i] = static_cast<std::uint32_t>(b - a);
    for (std::size_t k = a; k < b; ++k) t.weight.push_back(static_cast<float>(w[k] / sum));
  }
  return t;
}

// The two row loops that carry most of the work get a second, AVX2 build chosen at load
// time on processors that have it; the plain build serves every other x86-64.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__OPTIMIZE__)
#define VESK_ROW_LOOP __attribute__((target_clones("avx2", "default")))
#else
#define VESK_ROW_LOOP
#endif

VESK_ROW_LOOP void bytesToFloats(const std::uint8_t* __restrict in, std::size_t n, float* __restrict out) {
  for (std::size_t x = 0; x < n; ++x) out[x] = in[x];
}

VESK_ROW_LOOP void addScaled(float* __restrict acc, const float* __restrict in, float w, std::size_t n) {
  for (std::size_t x = 0; x < n; ++x) acc[x] += w * in[x];
}

std::uint8_t toByte(float v) {
  v = std::nearbyint(v);
  return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Shrinks (or stretches) a picture of C channels that arrives one source row at a time.
// Vertical pass first: each source row is converted to floats once (colour weighted by
// alpha when there is alpha) and added, scaled, into every destination row whose filter
// covers it; those rows live in a small ring. A destination row whose last source row has
// arrived gets its horizontal pass at once and is written out.
class Shrinker {
 public:
  virtual ~Shrinker() = default;
  virtual void add(const std::uint8_t* row) = 0;  // the next source row, C samples a pixel
  virtual Image take() = 0;                       // the result, after the last source row
};

template <int C>
class ShrinkerOf final : public Shrinker {
 public:
  ShrinkerOf(std::uint32_t srcW, std::uint32_t srcH, std::uint32_t dstW, std::uint32_t dstH)
      : srcH_(srcH), vt_(makeTaps(srcH, dstH)), ht_(makeTaps(srcW, dstW)) {
    out_.width = dstW;
    out_.height = dstH;
    out_.channels = C;
    out_.pix.resize(out_.stride() * dstH);
    // Users of each source row, as (destination row, weight), in compressed rows.
    std::vector<std::uint32_t> n(srcH + 1, 0);
    for (std::uint32_t i = 0; i < dstH; ++i)
      for (std::uint32_t k = 0; k < vt_.count[i]; ++k) ++n[vt_.first[i] + k + 1];
    for (std::uint32_t y = 0; y < srcH; ++y) n[y + 1] += n[y];
    userStart_ = n;
    users_.resize(n[srcH]);
    for (std::uint32_t i = 0; i < dstH; ++i)
      for (std::uint32_t k = 0; k < vt_.count[i]; ++k) users_[n[vt_.first[i] + k]++] = {i, vt_.weight[vt_.offset[i] + k]};
    // Destination rows in progress at once: at most the most users any source row has.
    for (std::uint32_t y = 0; y < srcH; ++y) ring_ = std::max(ring_, userStart_[y + 1] - userStart_[y]);
    ring_ = std::max<std::uint32_t>(ring_, 1);
    rowLen_ = std::size_t(srcW) * C;
    acc_.assign(std::size_t(ring_) * rowLen_, 0.0f);
    line_.resize(rowLen_);
  }

  void add(const std::uint8_t* row) override {
    if (y_ >= srcH_) return;
    const std::uint32_t begin = userStart_[y_], end = userStart_[y_ + 1];
    if (begin != end) {
      loadRow(row);
      for (std::uint32_t u = begin; u < end; ++u) {
        auto [i, w] = users_[u];
        float* acc = slot(i);
        if (vt_.first[i] == y_) std::fill(acc, acc + rowLen_, 0.0f);  // first contribution
        addScaled(acc, line_.data(), w, rowLen_);
        if (vt_.first[i] + vt_.count[i] - 1 == y_) finish(i);
      }
    }
    ++y_;
  }

  Image take() override { return std::move(out_); }

 private:
  float* slot(std::uint32_t i) { return acc_.data() + std::size_t(i % ring_) * rowLen_; }

  void loadRow(const std::uint8_t* in) {
    float* out = line_.data();
    if constexpr (C == 2 || C == 4) {
      for (std::size_t x = 0; x < rowLen_; x += C) {
        const float a = in[x + C - 1] * (1.0f / 255);
        for (int c = 0; c < C - 1; ++c) out[x + c] = in[x + c] * a;
        out[x + C - 1] = in[x + C - 1];
      }
    } else {
      bytesToFloats(in, rowLen_, out);
    }
  }

  // Horizontal pass of destination row i, then back to bytes.
  void finish(std::uint32_t i) {
    const float* in = slot(i);
    std::uint8_t* o = out_.pix.data() + std::size_t(i) * out_.stride();
    for (std::uint32_t x = 0; x < out_.width; ++x) {
      float acc[C] = {};
      const float* w = ht_.weight.data() + ht_.offset[x];
      const float* p = in + std::size_t(ht_.first[x]) * C;
      for (std::uint32_t k = 0; k < ht_.count[x]; ++k) {
        for (int c = 0; c < C; ++c) acc[c] += w[k] * p[std::size_t(k) * C + c];
      }
      store(acc, o + std::size_t(x) * C);
    }
  }

  static void store(const float* acc, std::uint8_t* out) {
    if constexpr (C == 2 || C == 4) {
      const std::uint8_t a = toByte(acc[C - 1]);
      if (a == 0) {
        std::fill(out, out + C, std::uint8_t(0));
        return;
      }
      const float un = 255.0f / acc[C - 1];  // colour was weighted by alpha / 255
      for (int c = 0; c < C - 1; ++c) out[c] = toByte(acc[c] * un);
      out[C - 1] = a;
    } else {
      for (int c = 0; c < C; ++c) out[c] = toByte(acc[c]);
    }
  }

  struct User {
    std::uint32_t row;
    float weight;
  };

  const std::uint32_t srcH_;
  const Taps vt_, ht_;
  std::vector<std::uint32_t> userStart_;  // users of source row y: users_[userStart_[y], userStart_[y+1])
  std::vector<User> users_;
  std::uint32_t ring_ = 0;  // destination rows the ring holds
  std::size_t rowLen_ = 0;  // floats in one row
  std::vector<float> acc_;  // ring_ rows: destination row i accumulates in slot i % ring_
  std::vector<float> line_;
  std::uint32_t y_ = 0;  // next source row
  Image out_;
};

std::unique_ptr<Shrinker> makeShrinker(int channels, std::uint32_t srcW, std::uint32_t srcH, std::uint32_t dstW,
                                       std::uint32_t dstH) {
  switch (channels) {
    case 1: return std::make_unique<ShrinkerOf<1>>(srcW, srcH, dstW, dstH);
    case 2: return std::make_unique<ShrinkerOf<2>>(srcW, srcH, dstW, dstH);
    case 3: return std::make_unique<ShrinkerOf<3>>(srcW, srcH, dstW, dstH);
    case 4: return std::make_unique<ShrinkerOf<4>>(srcW, srcH, dstW, dstH);
    default: return nullptr;
  }
}

// CMYK rows as the JPEG decoder gives them to RGB, in place (each row's start stays put).
// Files with an Adobe marker store the inks inverted (255 = no ink), as Photoshop writes
// them; others store them plain.
void cmykToRGB(std::uint8_t* row, std::uint32_t width, bool inverted) {
  for (std::uint32_t i = 0; i < width; ++i) {
    unsigned c = row[4 * i], m = row[4 * i + 1], y = row[4 * i + 2], k = row[4 * i + 3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    row[3 * i] = static_cast<std::uint8_t>((c * k + 127) / 255);
    row[3 * i + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    row[3 * i + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
  }
}

// Receives decoded batches for a shrink; a C-callable trampoline target.
struct Feed {
  Shrinker* shrinker = nullptr;
  std::uint32_t width = 0;
  bool cmyk = false;
  bool inverted = false;
};

extern "C" void feedRows(void* ctx, std::uint8_t* const* rows, std::uint32_t n) {
  auto* f = static_cast<Feed*>(ctx);
  for (std::uint32_t r = 0; r < n; ++r) {
    if (f->cmyk) cmykToRGB(rows[r], f->width, f->inverted);
    f->shrinker->add(rows[r]);
  }
}

// Row buffers for a decode: either the whole picture, or one batch that is handed on.
struct RowBuffers {
  std::vector<std::uint8_t> batch;
  std::vector<std::uint8_t*> rows;
  RowTarget target;

  // Whole picture, straight into `im`.
  explicit RowBuffers(Image* im) {
    rows.resize(im->height);
    for (std::uint32_t y = 0; y < im->height; ++y) rows[y] = im->pix.data() + std::size_t(y) * im->stride();
    target.rows = rows.data();
    target.batch = im->height;
  }
  // Batches of rows of `stride` bytes, handed to `feed`.
  RowBuffers(std::size_t stride, std::uint32_t height, Feed* feed) {
    const std::uint32_t n = std::min(kBatchRows, height);
    batch.resize(stride * n);
    rows.resize(n);
    for (std::uint32_t y = 0; y < n; ++y) rows[y] = batch.data() + std::size_t(y) * stride;
    target.rows = rows.data();
    target.batch = n;
    target.flush = feedRows;
    target.ctx = feed;
  }
};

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
  out->interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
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

// Whole-picture targets take every pass of an interlaced file; batches only plain files.
bool pngReadRows(png_structp png, png_infop info, const RowTarget* t, png_uint_32 height) {
  if (setjmp(png_jmpbuf(png))) return false;
  if (t->flush == nullptr) {
    png_read_image(png, t->rows);
  } else {
    for (png_uint_32 y = 0; y < height; y += t->batch) {
      png_uint_32 n = std::min<png_uint_32>(t->batch, height - y);
      png_read_rows(png, t->rows, nullptr, n);
      t->flush(t->ctx, t->rows, n);
    }
  }
  png_read_end(png, info);
  return true;
}

struct PNGReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PNGReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Decodes a PNG whole, or, when `box` is set and the picture does not fit it, shrunk to
// fit with its rows streamed through the resampler.
std::pair<Image, util::Error> decodePNG(Source* src, bool box) {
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
  auto [w, ht] = ThumbnailSize(h.width, h.height);
  if (box && !h.interlaced && (w != h.width || ht != h.height)) {
    auto shrinker = makeShrinker(h.channels, h.width, h.height, w, ht);
    Feed feed{shrinker.get(), h.width, false, false};
    RowBuffers buf(std::size_t(h.width) * h.channels, h.height, &feed);
    if (!pngReadRows(r.png, r.info, &buf.target, h.height)) return {Image{}, util::Error(err.text)};
    return {shrinker->take(), util::Error()};
  }
  Image im;
  im.width = h.width;
  im.height = h.height;
  im.channels = h.channels;
  im.pix.resize(im.stride() * im.height);
  RowBuffers buf(&im);
  if (!pngReadRows(r.png, r.info, &buf.target, h.height)) return {Image{}, util::Error(err.text)};
  if (box && (w != h.width || ht != h.height)) return {Resample(im, w, ht), util::Error()};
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

bool jpegReadRows(j_decompress_ptr cinfo, const RowTarget* t) {
  auto* e = reinterpret_cast<JPEGError*>(cinfo->err);
  if (setjmp(e->jump)) return false;
  JDIMENSION filled = 0;
  while (cinfo->output_scanline < cinfo->output_height) {
    filled += jpeg_read_scanlines(cinfo, t->rows + filled, t->batch - filled);
    if (t->flush != nullptr && (filled == t->batch || cinfo->output_scanline == cinfo->output_height)) {
      t->flush(t->ctx, t->rows, filled);
      filled = 0;
    }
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

std::pair<Image, util::Error> decodeJPEG(Source* src, bool box) {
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
  const bool cmyk = h.channels == 4;
  const int channels = cmyk ? 3 : h.channels;
  auto [w, ht] = ThumbnailSize(h.width, h.height);
  if (box && (w != h.width || ht != h.height)) {
    auto shrinker = makeShrinker(channels, h.width, h.height, w, ht);
    Feed feed{shrinker.get(), h.width, cmyk, r->cinfo.saw_Adobe_marker != FALSE};
    RowBuffers buf(std::size_t(h.width) * h.channels, h.height, &feed);
    if (!jpegReadRows(&r->cinfo, &buf.target)) return {Image{}, util::Error(r->error.err.text)};
    return {shrinker->take(), util::Error()};
  }
  Image im;
  im.width = h.width;
  im.height = h.height;
  im.channels = h.channels;
  im.pix.resize(im.stride() * im.height);
  RowBuffers buf(&im);
  if (!jpegReadRows(&r->cinfo, &buf.target)) return {Image{}, util::Error(r->error.err.text)};
  if (cmyk) {
    // Row by row the 3-byte pixels are packed into the front of the buffer.
    for (std::uint32_t y = 0; y < im.height; ++y) {
      std::uint8_t* row = im.pix.data() + std::size_t(y) * im.width * 4;
      cmykToRGB(row, im.width, r->cinfo.saw_Adobe_marker);
      std::memmove(im.pix.data() + std::size_t(y) * im.width * 3, row, std::size_t(im.width) * 3);
    }
    im.channels = 3;
    im.pix.resize(im.stride() * im.height);
    im.pix.shrink_to_fit();
  }
  return {std::move(im), util::Error()};
}

std::pair<Image, util::Error> decode(Source* src, const std::uint8_t* head, std::size_t n, bool box) {
  if (n >= sizeof kPNGSignature && std::memcmp(head, kPNGSignature, sizeof kPNGSignature) == 0) {
    return decodePNG(src, box);
  }
  if (n >= 2 && head[0] == 0xFF && head[1] == 0xD8) return decodeJPEG(src, box);
  return {Image{}, util::Error("image: unknown format")};
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::pair<Image, util::Error> decodeFile(const std::string& path, bool box) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return {Image{}, util::ErrnoError("open", path, errno)};
  std::uint8_t head[sizeof kPNGSignature];
  std::size_t n = std::fread(head, 1, sizeof head, f.get());
  if (n < sizeof head && std::ferror(f.get())) return {Image{}, util::ErrnoError("read", path, errno)};
  if (std::fseek(f.get(), 0, SEEK_SET) != 0) return {Image{}, util::ErrnoError("seek", path, errno)};
  Source src;
  src.file = f.get();
  return decode(&src, head, n, box);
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
  auto s = makeShrinker(src.channels, src.width, src.height, width, height);
  if (!s) return Image{};
  for (std::uint32_t y = 0; y < src.height; ++y) s->add(src.row(y));
  return s->take();
}

std::pair<Image, util::Error> DecodeImageBytes(std::span<const std::uint8_t> bytes) {
  Source src;
  src.data = bytes.data();
  src.size = bytes.size();
  return decode(&src, bytes.data(), bytes.size(), false);
}

std::pair<Image, util::Error> DecodeImage(const std::string& path) { return decodeFile(path, false); }

std::pair<Image, util::Error> MakeThumbnail(const std::string& path) { return decodeFile(path, true); }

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
