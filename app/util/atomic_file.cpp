/*
 * Replaces a file's content so it is never seen half-written. replace creates a uniquely named
 * temporary file beside the target and lets a filler write into it. It then copies over an
 * existing file's permission bits and owner, syncs the file and renames it over the target.
 * WriteFileAtomic fills from a byte buffer and CopyFileAtomic from another file, both through
 * writeAll. Any failure before the rename unlinks the temporary file.
 */
#include "app/util/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <random>

#include "app/util/fd.hpp"
#include "app/util/path.hpp"

namespace util {
namespace {

util::Error writeAll(int fd, const char* p, size_t n, const std::string& name) {
  // write(2) may take fewer bytes than asked, so the loop advances past what was taken and retries
  // the rest; an interrupted call is simply repeated.
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return util::ErrnoError("write", name, errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return util::Error();
}

std::string tempName(const std::string& dir) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 rng(std::random_device{}());
  // The pid and counter keep concurrent writers apart, and the random part makes a clash with a
  // name left by an earlier process less likely.
  return util::SlashJoin({dir, ".vesk-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
                                   std::to_string(rng() % 1000000)});
}

// Writes through `fill` into a new file beside `path` and renames it over `path`.
util::Error replace(const std::string& path, unsigned newMode, const std::function<util::Error(int, const std::string&)>& fill) {
  std::string dir = util::SlashDir(path);
  struct stat old {};
  bool exists = ::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  std::string tmp;
  int fd = -1;
  // O_EXCL makes open fail with EEXIST instead of reusing an existing name; only that error is
  // retried, with up to 100 fresh names, and any other error ends the call at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = tempName(dir);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(newMode));
    if (fd < 0 && errno != EEXIST) return util::ErrnoError("open", tmp, errno);
  }
  if (fd < 0) return util::ErrnoError("open", tmp, EEXIST);
  Fd file(fd);
  // Takes the descriptor out of Fd before closing it, so it is not closed a second time, then
  // removes the temporary file.
  auto fail = [&](util::Error e) {
    ::close(file.release());
    ::unlink(tmp.c_str());
    return e;
  };

  if (util::Error e = fill(fd, tmp)) return fail(e);
  if (exists) {
    // Same permission bits (and, where allowed, owner) as the file it replaces.
    if (::fchmod(fd, old.st_mode & 07777) != 0) return fail(util::ErrnoError("chmod", tmp, errno));
    // Only privileged processes may change ownership, so EPERM is accepted and the file keeps the
    // writer's owner.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
      return fail(util::ErrnoError("chown", tmp, errno));
  }
  // The data must be on disk before the rename, or a crash after it could leave the name pointing
  // at empty or partial content.
  if (::fsync(fd) != 0) return fail(util::ErrnoError("sync", tmp, errno));
  if (::close(file.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return util::ErrnoError("close", tmp, err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return util::ErrnoError("rename", tmp, err);
  }
  // Make the rename itself durable; a failure here leaves a correct file, so it is not one.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return util::Error();
}

}  // namespace

util::Error WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned newMode) {
  return replace(path, newMode, [&](int fd, const std::string& tmp) { return writeAll(fd, bytes.data(), bytes.size(), tmp); });
}

util::Error CopyFileAtomic(const std::string& src, const std::string& dst, unsigned newMode) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return util::ErrnoError("open", src, errno);
  return replace(dst, newMode, [&](int fd, const std::string& tmp) {
    auto buf = std::make_unique<char[]>(1 << 18);
    for (;;) {
      ssize_t n = ::read(in.get(), buf.get(), 1 << 18);
      if (n < 0) {
        if (errno == EINTR) continue;
        return util::ErrnoError("read", src, errno);
      }
      if (n == 0) return util::Error();
      if (util::Error e = writeAll(fd, buf.get(), static_cast<size_t>(n), tmp)) return e;
    }
  });
}

}  // namespace util
