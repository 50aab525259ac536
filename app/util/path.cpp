/*
 * Lexical handling of "/"-separated paths that never touches the file system. CleanSlashPath
 * splits a path into elements and rebuilds it, and SlashJoin and SlashDir build a string and pass
 * it through that clean-up.
 */
#include "app/util/path.hpp"

#include <vector>

namespace util {

std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // i runs up to size inclusive, so the last element is read even without a trailing slash; a
  // trailing slash yields one empty element, which is skipped.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    if (e.empty() || e == ".") {
      // skip
    } else if (e == "..") {
      // ".." cancels the previous real element. At the root it is dropped ("/../a" gives "/a"); in
      // a relative path it is kept, so "../a/.." gives "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);  // a relative path may climb above its start
      }
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string SlashJoin(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? "" : CleanSlashPath(joined);
}

std::string SlashDir(std::string_view path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so "/c.png" gives "/" instead of an empty string that would clean to ".".
  return CleanSlashPath(path.substr(0, slash + 1));
}

}  // namespace util
