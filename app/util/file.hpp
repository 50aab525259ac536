#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/util/error.hpp"

namespace util {

// File status as the directory walk found it.
struct FileInfo {
  std::string name;  // last element of the path
  std::int64_t size = 0;
  std::int64_t modTimeUnix = 0;
  mode_t mode = 0;
  bool isDir = false;
};

// Copies every byte of `src` to `dst`, creating the directories above `dst` (0777) when
// they are missing and creating (0777) or truncating `dst`. Returns the first error met; a
// missing source creates nothing. A partly written destination is left in place.
Error CopyFile(const std::string& src, const std::string& dst);

// Finds the image files (.png .jpg .jpeg .gif, any letter case) under the roots: each root
// is walked depth-first in byte-wise name order without following links. A root is found
// under the text given for it, everything below it under the cleaned join of its folder
// and name. What cannot be read is passed over and the walk goes on; only regular files
// are taken. Never fails.
std::unordered_map<std::string, FileInfo> GrepImages(const std::vector<std::string>& roots);

// True when `list` holds an element equal (byte for byte) to `s`.
bool StringInSlice(const std::string& s, const std::vector<std::string>& list);

// True when the extension of `path` (from the last point of its last element), lower-cased,
// is one of the image extensions.
bool HasImageExtension(const std::string& path);

}  // namespace util
