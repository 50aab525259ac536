/*
 * Tests chunk parsing, chunk editing and the colour-profile scan on bytes built by hand. chunk
 * writes length, type, data and a zlib CRC; png prefixes the 8-byte signature; ihdr, idat and iend
 * give stock chunks. The cases cover views into the parsed buffer, every truncation, lengths near
 * 2^32, lazy CRC refresh and exact chunk-type matching.
 */
#include "app/util/img/png_meta.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::uint32_t v) {
  // Big-endian, most significant byte first: 13 becomes 00 00 00 0D.
  for (int i = 3; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A chunk as a file holds it; `crc` overrides the correct CRC when non-zero.
Bytes chunk(const std::string& type, const std::string& data, std::uint32_t crc = 0) {
  Bytes b;
  put32(b, static_cast<std::uint32_t>(data.size()));
  std::string td = type + data;
  b.insert(b.end(), td.begin(), td.end());
  // A crc of zero means the correct CRC is computed, so an override of exactly 0 cannot be
  // requested.
  put32(b, crc ? crc : static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(td.data()), td.size())));
  return b;
}

Bytes png(const std::vector<Bytes>& chunks) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (const Bytes& c : chunks) b.insert(b.end(), c.begin(), c.end());
  return b;
}

Bytes ihdr() { return chunk("IHDR", std::string("\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 13)); }
Bytes idat() { return chunk("IDAT", "xxxxxxxx"); }
Bytes iend() { return chunk("IEND", ""); }

TEST(ParsePNGChunk, ReadsFieldsAndRefusesEveryTruncation) {
  Bytes whole = chunk("tEXt", "hello world");
  Bytes withTail = whole;
  withTail.push_back(0xAB);  // bytes after the chunk are ignored
  auto [c, err] = img::ParsePNGChunk(withTail);
  ASSERT_FALSE(err);
  EXPECT_EQ(c.TypeName(), "tEXt");
  EXPECT_EQ(std::string(c.Data().begin(), c.Data().end()), "hello world");
  EXPECT_EQ(c.Data().data(), withTail.data() + 8);  // a view into the parsed bytes
  // 11 data bytes plus 12 for the length, type and CRC fields.
  EXPECT_EQ(c.Length(), 23u);
  EXPECT_TRUE(c.IsValid());
  EXPECT_FALSE(c.IsDirty());
  EXPECT_EQ(c.Bytes(), whole);

  // Each proper prefix of 0 to 22 bytes is too short: either under the 12 fixed bytes, or under 12
  // plus the declared 11.
  for (size_t n = 0; n < whole.size(); ++n) {
    auto [p, e] = img::ParsePNGChunk(std::span(whole).first(n));
    EXPECT_EQ(e.message(), "LEN ERROR") << "prefix of " << n << " bytes";
    // A failed parse returns a default chunk with no data, so Length is 12 and the type is empty.
    EXPECT_EQ(p.Length(), 12u);
    EXPECT_EQ(p.TypeName(), "");
  }
}

TEST(ParsePNGChunk, DeclaredLengthsNearTheLimitDoNotWrap) {
  // Only 12 bytes are present, so every nonzero length must fail. Among these, 0xFFFFFFF4 plus 12
  // would wrap a 32-bit sum to 0, and 0xFFFFFFF5 plus 12 to 1.
  for (std::uint32_t len : {0xFFFFFFFFu, 0xFFFFFFF4u, 0xFFFFFFF5u, 0x80000000u}) {
    Bytes b;
    put32(b, len);
    b.insert(b.end(), {'I', 'D', 'A', 'T', 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(img::ParsePNGChunk(b).second.message(), "LEN ERROR") << len;
  }
}

TEST(PNGChunk, ChangesRefreshTheCRCLazily) {
  Bytes parsed = chunk("IHDR", "abc");
  const Bytes before = parsed;
  auto [c, err] = img::ParsePNGChunk(parsed);
  ASSERT_FALSE(err);

  const Bytes five = {'a', 'b', 'c', 'd', 'e'}, three = {'a', 'b', 'c'}, type = {'t', 'E', 'X', 't'};
  EXPECT_EQ(c.SetType(five).message(), "type too long");
  EXPECT_EQ(c.SetType(three).message(), "type too short");
  EXPECT_FALSE(c.IsDirty());
  EXPECT_FALSE(c.SetType(type));
  EXPECT_TRUE(c.IsDirty());
  EXPECT_FALSE(c.IsValid());  // compares with the old CRC until refreshed

  Bytes fresh = chunk("tEXt", "abc");
  Bytes out = c.Bytes();  // works on a copy
  EXPECT_EQ(out, fresh);
  // Bytes refreshes only its copy; the CRC() call below is what clears the flag.
  EXPECT_TRUE(c.IsDirty());
  Bytes crc = c.CRC();
  EXPECT_EQ(crc, Bytes(fresh.end() - 4, fresh.end()));
  EXPECT_FALSE(c.IsDirty());
  EXPECT_TRUE(c.IsValid());
  EXPECT_EQ(parsed, before);  // the parsed buffer is never written through the chunk

  const Bytes data(13, 7);
  c.SetData(data);
  // 13 data bytes plus 12.
  EXPECT_EQ(c.Length(), 25u);
  Bytes written = c.Bytes();
  Bytes lenField(written.begin(), written.begin() + 4);
  EXPECT_EQ(lenField, (Bytes{0, 0, 0, 13}));
  EXPECT_EQ(c.String(), "<tEXt {13} [7 7 7 7 7 7 7 7 7 7 7 7 7]>");
  // IsValid compares against the stored CRC, which this refresh brings up to date for the 13 new
  // bytes.
  c.RefreshCRC();
  EXPECT_TRUE(c.IsDirty());  // a refresh alone does not clear the flag
  EXPECT_TRUE(c.IsValid());

  img::PNGChunk empty;
  EXPECT_EQ(empty.String(), "< {0} []>");
  EXPECT_FALSE(empty.IsValid());
}

TEST(PNGExistColorProfile, FindsColourChunksByExactType) {
  struct Case {
    const char* name;
    Bytes file;
    bool want;
  } cases[] = {
      {"iCCP", png({ihdr(), chunk("iCCP", "p\0\0zz"), idat(), iend()}), true},
      {"sRGB", png({ihdr(), chunk("sRGB", std::string(1, '\0')), idat(), iend()}), true},
      {"none", png({ihdr(), idat(), iend()}), false},
      {"gAMA after IEND", png({ihdr(), idat(), iend(), chunk("gAMA", "abcd")}), true},
      {"other letter case", png({ihdr(), chunk("srgb", "x"), idat(), iend()}), false},
      {"bad CRC counts", png({ihdr(), chunk("sRGB", "x", 0x12345678), iend()}), true},
      {"overlong IDAT hides sRGB",
       [] {
         // IDAT declares 1000 bytes but only 3 follow, so parsing fails and the walk answers false
         // before it reaches sRGB.
         Bytes f = png({ihdr()});
         put32(f, 1000);
         f.insert(f.end(), {'I', 'D', 'A', 'T', 1, 2, 3});
         Bytes s = chunk("sRGB", "x");
         f.insert(f.end(), s.begin(), s.end());
         return f;
       }(),
       false},
      {"empty", {}, false},
      {"signature only", png({}), false},
      {"nine bytes", Bytes(9, 'A'), false},
  };
  // A bad CRC still counts because CRCs are not verified. Nine bytes start the walk at offset 8
  // with one byte left, which fails to parse. The signature alone never enters the loop.
  for (const Case& c : cases) EXPECT_EQ(img::PNGExistColorProfile(c.file), c.want) << c.name;
}

}  // namespace
