#pragma once

// Test support: image files made in memory with photo-like content (gradients plus noise,
// so the lossy optimisers have real work), and the decoders that check results by their
// properties. Files are held as byte strings.

#include <cstdint>
#include <string>
#include <vector>

namespace img::testing {

// Colour information chunks a test PNG can carry before its pixel data.
enum class PngColour { None, SRGB, Gamma, ICC };

struct PngOptions {
  int width = 160;
  int height = 120;
  bool alpha = false;
  PngColour colour = PngColour::None;
  std::uint32_t seed = 1;
};
std::string MakePNG(const PngOptions& opts);

enum class JpegKind { Colour, Grey, CMYK };

struct JpegOptions {
  int width = 240;
  int height = 180;
  JpegKind kind = JpegKind::Colour;
  int quality = 95;
  bool progressive = false;
  int exifOrientation = 0;  // 1..8 writes an EXIF segment with this orientation
  std::string icc;          // non-empty: written as the ICC profile
  std::uint32_t seed = 1;
};
std::string MakeJPEG(const JpegOptions& opts);

// A 256-colour GIF89a of the given size (uncompressed LZW codes, as some writers do).
std::string MakeGIF(int width, int height, std::uint32_t seed = 1);

// A 24-bit BMP of the given size.
std::string MakeBMP(int width, int height);

// A fake ICC profile: a plausible header and `size` bytes in all.
std::string FakeICC(std::size_t size);

// What decoding a file found.
struct Decoded {
  bool ok = false;
  std::string error;
  int width = 0;
  int height = 0;
  int components = 0;
  bool progressive = false;
  std::vector<std::pair<int, int>> sampling;    // JPEG: per component (h, v)
  std::vector<std::uint16_t> quantTable[2];     // JPEG: natural order, slots 0 and 1
  std::string exif;                             // JPEG: the EXIF segment's bytes
  std::string icc;                              // JPEG: the ICC profile
};
Decoded DecodePNG(const std::string& bytes);
Decoded DecodeJPEG(const std::string& bytes);
// A GIF is checked by its header and trailer only.
bool LooksLikeGIF(const std::string& bytes);

// The EXIF orientation stored in an EXIF segment made by MakeJPEG (0 when none).
int ExifOrientation(const std::string& exif);

// Whole-file reads and writes that fail the calling test on error.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// A fresh empty directory below the system's temporary directory.
std::string TempDir(const std::string& tag);

}  // namespace img::testing
