#pragma once

#include <string>

namespace testsupport {

// The name the server gives an image's files in its cache directory: the URL- and
// file-name-safe base64 of the path's bytes, with "=" padding.
inline std::string CacheName(const std::string& path) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= path.size(); i += 3) {
    unsigned v = (unsigned char)path[i] << 16 | (unsigned char)path[i + 1] << 8 | (unsigned char)path[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += k[(v >> s) & 63];
  }
  if (size_t rest = path.size() - i) {
    unsigned v = (unsigned char)path[i] << 16 | (rest == 2 ? (unsigned char)path[i + 1] << 8 : 0);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += rest == 2 ? k[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace testsupport
