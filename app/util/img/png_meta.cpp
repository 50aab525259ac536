/*
 * Reads, edits and re-serialises single PNG chunks, and scans a PNG for colour-space chunks.
 * ParsePNGChunk splits a byte view into length, type, data and CRC. SetType and SetData mark the
 * chunk dirty, and CRC or Bytes recompute the CRC with ChunkCRC only then. PNGExistColorProfile
 * calls ParsePNGChunk chunk after chunk, stepping by Length.
 */
#include "app/util/img/png_meta.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zlib.h>

#include "app/util/file.hpp"

namespace img {
namespace {

std::array<std::uint8_t, 4> bigEndian(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}

std::uint32_t readBigEndian(std::span<const std::uint8_t> b) {
  return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
         static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

}  // namespace

std::uint32_t ChunkCRC(std::span<const std::uint8_t> typ, std::span<const std::uint8_t> data) {
  // Calling crc32 with a null buffer yields the initial value. The two crc32_z calls continue from
  // it, so the result equals one CRC over type followed by data.
  uLong c = crc32(0L, Z_NULL, 0);
  c = crc32_z(c, typ.data(), typ.size());
  c = crc32_z(c, data.data(), data.size());
  return static_cast<std::uint32_t>(c);
}

std::string PNGChunk::TypeName() const { return std::string(typ_.begin(), typ_.end()); }

util::Error PNGChunk::SetType(std::span<const std::uint8_t> typ) {
  if (typ.size() > 4) return util::Error("type too long");
  if (typ.size() < 4) return util::Error("type too short");
  typ_ = typ;
  dirty_ = true;
  return util::Error();
}

void PNGChunk::SetData(std::span<const std::uint8_t> data) {
  data_ = data;
  dataLength_ = bigEndian(static_cast<std::uint32_t>(data.size()));
  hasLength_ = true;
  dirty_ = true;
}

bool PNGChunk::IsValid() const { return hasCRC_ && ChunkCRC(typ_, data_) == readBigEndian(crc_); }

std::vector<std::uint8_t> PNGChunk::CRC() {
  if (dirty_) {
    RefreshCRC();
    dirty_ = false;
  }
  if (!hasCRC_) return {};
  return {crc_.begin(), crc_.end()};
}

void PNGChunk::RefreshCRC() {
  crc_ = bigEndian(ChunkCRC(typ_, data_));
  hasCRC_ = true;
}

std::vector<std::uint8_t> PNGChunk::Bytes() const {
  // Refreshing a copy lets this const method emit an up-to-date CRC while this chunk's stored CRC
  // and dirty flag stay unchanged.
  PNGChunk copy = *this;
  std::vector<std::uint8_t> crc = copy.CRC();
  std::vector<std::uint8_t> out;
  out.reserve(12 + data_.size());
  // A default chunk never given data has no length field, so its output starts with the type.
  if (hasLength_) out.insert(out.end(), dataLength_.begin(), dataLength_.end());
  out.insert(out.end(), typ_.begin(), typ_.end());
  out.insert(out.end(), data_.begin(), data_.end());
  out.insert(out.end(), crc.begin(), crc.end());
  return out;
}

std::uint32_t PNGChunk::Length() const { return static_cast<std::uint32_t>(data_.size() + 12); }

std::string PNGChunk::String() const {
  return fmt::format("<{} {{{}}} [{}]>", TypeName(), data_.size(), fmt::join(data_, " "));
}

std::pair<PNGChunk, util::Error> ParsePNGChunk(std::span<const std::uint8_t> b) {
  if (b.size() < 12) return {PNGChunk(), util::Error("LEN ERROR")};
  std::uint64_t len = readBigEndian(b.first(4));
  // b.size() is at least 12 here, so the subtraction cannot wrap, and no len + 12 sum is formed
  // that could overflow. With 12 bytes, length 0 passes and length 1 fails.
  if (b.size() - 12 < len) return {PNGChunk(), util::Error("LEN ERROR")};  // no wrap-around
  PNGChunk c;
  std::copy_n(b.begin(), 4, c.dataLength_.begin());
  c.hasLength_ = true;
  c.typ_ = b.subspan(4, 4);
  c.data_ = b.subspan(8, len);
  std::copy_n(b.begin() + 8 + static_cast<std::ptrdiff_t>(len), 4, c.crc_.begin());
  c.hasCRC_ = true;
  return {c, util::Error()};
}

bool PNGExistColorProfile(std::span<const std::uint8_t> b) {
  static const std::vector<std::string> colourTypes = {"sRGB", "gAMA", "iCCP"};
  std::size_t n = b.size();
  // The n >= 1 test keeps n - 1 from wrapping on an empty buffer. The walk ends once fewer than
  // two bytes remain past off.
  for (std::size_t off = 8; n >= 1 && off < n - 1;) {
    auto [chunk, err] = ParsePNGChunk(b.subspan(off));
    if (err) return false;
    off += chunk.Length();
    if (util::StringInSlice(chunk.TypeName(), colourTypes)) return true;
  }
  return false;
}

}  // namespace img
