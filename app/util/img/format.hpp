#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace img {

// The real format of an image file, named from its first four bytes whatever the file is
// called: "png", "jpg", "gif", "bmp", or "" when none of them matches. Never fails: a file
// that cannot be opened (logged as "!!!DetectFormat ..."), is shorter than four bytes or
// cannot be read gives "".
std::string DetectFileFormat(const std::string& path);

// The format that a file's leading bytes show; fewer than four bytes give "". Only the
// first four bytes are looked at.
std::string DetectBytesFormat(std::span<const std::uint8_t> head);

}  // namespace img
