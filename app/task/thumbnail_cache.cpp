#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/cfg/cfg.hpp"
#include "app/task/image_model.hpp"
#include "app/util/img/thumbnail.hpp"
#include "app/util/path.hpp"

namespace task {
namespace {

// Writes `bytes` as the whole content of `path`, creating it (0666, less the umask) or
// emptying it first. A failure may leave a partly written file; the next call writes it
// again from the start.
util::Error writeWhole(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return util::ErrnoError("open", path, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return util::ErrnoError("write", path, err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return util::ErrnoError("close", path, errno);
  return util::Error();
}

}  // namespace

// Renders the thumbnail from the original picture on the first call and remembers its
// path for the life of the record. The caller holds mu_. Rendering and encoding come
// before anything touches the disk, so a picture that cannot be rendered leaves no trace.
std::pair<std::string, util::Error> TaskImage::ThumbnailImagePath() {
  if (!thumbnailPath_.empty()) return {thumbnailPath_, util::Error()};

  auto [thumb, err] = img::MakeThumbnail(OriginalImagePath());
  if (err) return {"", err};
  auto [bytes, encErr] = img::PNGImageToBytes(thumb);
  if (encErr) return {"", encErr};

  const std::string dir = util::SlashJoin({conf::Config().CacheDir, "thumbnail"});
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // 0777, less the umask
  if (ec) return {"", util::Error("mkdir " + dir + ": " + ec.message())};
  const std::string file = util::SlashJoin({dir, CacheName(Path)});
  if (util::Error e = writeWhole(file, bytes)) return {"", e};

  thumbnailPath_ = file;
  return {thumbnailPath_, util::Error()};
}

}  // namespace task
