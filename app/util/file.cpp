/*
 * Provides file helpers. CopyFile streams one file into another and makes missing parent folders
 * through mkdirAll. GrepImages walks each root with walk, which recurses into folders in sorted
 * name order. It records each regular file that passes HasImageExtension into one map keyed by
 * path. Roots and children are examined with lstat, so links are neither followed nor recorded.
 */
#include "app/util/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "app/util/fd.hpp"
#include "app/util/path.hpp"

namespace util {
namespace {

Error mkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  // An existing directory ends the recursion; an existing non-directory is an error rather than
  // something to create over.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error("mkdir " + dir + ": not a directory");
  }
  std::string parent = SlashDir(dir);
  // Stops once the parent is ".", "/" or dir itself, so the recursion ends at the top of the path.
  if (parent != dir && parent != "." && parent != "/") {
    if (Error e = mkdirAll(parent, mode)) return e;
  }
  // EEXIST is accepted because another process may create the same folder between the stat and the
  // mkdir.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return ErrnoError("mkdir", dir, errno);
  return Error();
}

void walk(const std::string& path, const struct stat& st, std::unordered_map<std::string, FileInfo>& out) {
  if (S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return;  // unreadable folder: nothing from it, the walk goes on
    std::vector<std::string> names;
    while (struct dirent* ent = ::readdir(d)) {
      std::string_view n = ent->d_name;
      if (n == "." || n == "..") continue;
      names.emplace_back(n);
    }
    ::closedir(d);
    // Sorting fixes the visit order, since readdir returns names in no set order.
    std::sort(names.begin(), names.end());  // byte-wise order
    for (const std::string& n : names) {
      std::string child = SlashJoin({path, n});
      struct stat cst {};
      // With lstat, a link is neither a directory nor a regular file to the checks below, so it is
      // passed over.
      if (::lstat(child.c_str(), &cst) != 0) continue;
      walk(child, cst, out);
    }
    return;
  }
  if (!S_ISREG(st.st_mode) || !HasImageExtension(path)) return;
  FileInfo info;
  auto slash = path.find_last_of('/');
  info.name = slash == std::string::npos ? path : path.substr(slash + 1);
  info.size = st.st_size;
  info.modTimeUnix = st.st_mtim.tv_sec;
  info.mode = st.st_mode;
  out[path] = std::move(info);
}

}  // namespace

Error CopyFile(const std::string& src, const std::string& dst) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return ErrnoError("open", src, errno);
  std::string dir = SlashDir(dst);
  struct stat st {};
  // Folders are made only when stat reports them missing; the source was opened first, so a
  // missing source makes nothing.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    if (Error e = mkdirAll(dir, 0777)) return e;
  }
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
  if (out.get() < 0) return ErrnoError("open", dst, errno);
  auto buf = std::make_unique<char[]>(1 << 18);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.get(), 1 << 18);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", src, errno);
    }
    if (n == 0) break;
    // Finishes a short write before the next read.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf.get() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("write", dst, errno);
      }
      off += w;
    }
  }
  return Error();
}

std::unordered_map<std::string, FileInfo> GrepImages(const std::vector<std::string>& roots) {
  std::unordered_map<std::string, FileInfo> found;
  for (const std::string& root : roots) {
    struct stat st {};
    if (root.empty() || ::lstat(root.c_str(), &st) != 0) continue;
    walk(root, st, found);
  }
  return found;
}

bool StringInSlice(const std::string& s, const std::vector<std::string>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool HasImageExtension(const std::string& path) {
  auto slash = path.find_last_of('/');
  auto dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder name, so "x.png/readme" has no extension; a
  // leading dot in the last element counts, so "/d/.png" has ".png".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  std::string ext = path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif";
}

}  // namespace util
