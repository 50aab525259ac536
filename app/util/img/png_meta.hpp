#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/util/error.hpp"

namespace img {

// One PNG chunk: length, type, data and CRC, with the CRC brought up to date lazily after
// the type or data changed. The type and data are views, not copies: a parsed chunk looks
// into the buffer it was parsed from, and SetType/SetData keep the caller's bytes, so those
// must outlive the chunk. No method ever writes through a view.
class PNGChunk {
 public:
  PNGChunk() = default;

  std::string TypeName() const;
  // "type too long" above four bytes, "type too short" below; the bytes are not checked.
  util::Error SetType(std::span<const std::uint8_t> typ);
  // Also sets the length field; the CRC is not recomputed here.
  void SetData(std::span<const std::uint8_t> data);
  std::span<const std::uint8_t> Data() const { return data_; }
  // Whether the stored CRC matches the type and data (a chunk changed since its last
  // refresh compares against the old CRC). A chunk without a CRC field is not valid.
  bool IsValid() const;
  bool IsDirty() const { return dirty_; }
  // Refreshes the CRC first when dirty. Empty for a chunk that never had one.
  std::vector<std::uint8_t> CRC();
  void RefreshCRC();
  // The chunk as stored in a file: length field as held, type, data, up-to-date CRC. The
  // chunk itself is not changed.
  std::vector<std::uint8_t> Bytes() const;
  // The whole chunk's size: data bytes plus 12.
  std::uint32_t Length() const;
  // "<IHDR {13} [0 0 1 ...]>"
  std::string String() const;

 private:
  friend std::pair<PNGChunk, util::Error> ParsePNGChunk(std::span<const std::uint8_t> b);

  std::array<std::uint8_t, 4> dataLength_{};
  bool hasLength_ = false;
  std::span<const std::uint8_t> data_;
  std::array<std::uint8_t, 4> crc_{};
  bool hasCRC_ = false;
  std::span<const std::uint8_t> typ_;
  bool dirty_ = false;
};

// Reads the chunk that starts at the beginning of `b` (bytes after it are ignored). Fails
// with "LEN ERROR", and an empty chunk, when `b` is shorter than the chunk. The CRC is not
// verified and the type not checked. The chunk refers into `b`.
std::pair<PNGChunk, util::Error> ParsePNGChunk(std::span<const std::uint8_t> b);

// Whether the complete PNG file `b` has an "sRGB", "gAMA" or "iCCP" chunk. The walk starts
// after the 8-byte signature, reads chunk after chunk (past IEND too) and answers false at
// the first chunk that does not fit.
bool PNGExistColorProfile(std::span<const std::uint8_t> b);

// The PNG chunk CRC-32 over the type bytes followed by the data bytes.
std::uint32_t ChunkCRC(std::span<const std::uint8_t> typ, std::span<const std::uint8_t> data);

}  // namespace img
