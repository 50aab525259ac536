#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/util/error.hpp"

namespace img {

// A decoded raster picture: 8 bits per sample, rows top to bottom with no padding,
// samples interleaved. `channels` is 1 (grey), 2 (grey, alpha), 3 (RGB) or 4 (RGBA); alpha
// is straight (not premultiplied). An empty image (no pixels) stands for "no image".
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  std::vector<std::uint8_t> pix;

  bool empty() const { return pix.empty(); }
  std::size_t stride() const { return std::size_t(width) * std::size_t(channels); }
  const std::uint8_t* row(std::uint32_t y) const { return pix.data() + std::size_t(y) * stride(); }
};

// The box a thumbnail must fit.
inline constexpr std::uint32_t kThumbnailMaxWidth = 400;
inline constexpr std::uint32_t kThumbnailMaxHeight = 400;

// Pictures whose header declares more pixels than this are refused before any pixel
// memory is taken: 100 megapixels need up to 400 MB as RGBA, far beyond any photo the
// user interface lists, and a few kilobytes of a hostile file can claim billions.
inline constexpr std::uint64_t kMaxDecodePixels = 100'000'000;

// Decodes the file at `path` (PNG or JPEG, chosen by its first bytes, not its name) and
// shrinks it to fit kThumbnailMaxWidth x kThumbnailMaxHeight with the Mitchell-Netravali
// filter. A picture that already fits comes back as decoded, not resampled. Errors: the
// opening error, "image: unknown format", the decoder's error for a damaged file, or a
// refusal for a picture above kMaxDecodePixels.
std::pair<Image, util::Error> MakeThumbnail(const std::string& path);

// Encodes `image` as a complete PNG file in memory: 8-bit grey, grey+alpha, RGB or RGBA
// following its channels, the encoder's default compression, and no colour-profile,
// gamma or text chunk.
std::pair<std::vector<std::uint8_t>, util::Error> PNGImageToBytes(const Image& image);

// Decodes a whole PNG or JPEG file at full size (the first step of MakeThumbnail).
std::pair<Image, util::Error> DecodeImage(const std::string& path);

// Decodes a PNG or JPEG held in memory at full size.
std::pair<Image, util::Error> DecodeImageBytes(std::span<const std::uint8_t> bytes);

// The size a width x height picture is shrunk to: scaled to the box's width when wider
// than it, then to the box's height when still taller, each division truncating and never
// giving 0. A picture that fits keeps its size.
std::pair<std::uint32_t, std::uint32_t> ThumbnailSize(std::uint32_t width, std::uint32_t height);

// Resamples `src` to width x height with the Mitchell-Netravali cubic (B = C = 1/3),
// support two source pixels either side, widened by the reduction factor when shrinking.
// Separable: the vertical pass runs first, then the horizontal one. Colour is weighted by
// alpha, so transparent pixels do not bleed their colour into visible ones.
Image Resample(const Image& src, std::uint32_t width, std::uint32_t height);

}  // namespace img
