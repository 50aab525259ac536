/*
 * Names an image format from a file's first four bytes. DetectFileFormat reads up to four bytes
 * from the path and hands them to DetectBytesFormat, which compares fixed signatures in the order
 * png, jpg, gif, bmp.
 */
#include "app/util/img/format.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "app/util/error.hpp"
#include "app/util/log.hpp"

namespace img {
namespace {
const logging::Logger log("img");
}  // namespace

std::string DetectFileFormat(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log.error("!!!DetectFormat {}", util::ErrnoError("open", path, errno));
    return "";
  }
  std::array<std::uint8_t, 4> head{};
  size_t got = 0;
  while (got < head.size()) {
    // Reading at offset got resumes after a short read without using the file position. EINTR
    // retries the same call.
    ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file or a read error: too short, not logged
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got < head.size()) return "";
  return DetectBytesFormat(head);
}

std::string DetectBytesFormat(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return "";
  if (b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return "png";
  // Only two bytes decide jpg and bmp, so any four-byte head that starts with them matches.
  if (b[0] == 0xFF && b[1] == 0xD8) return "jpg";
  if (b[0] == 'G' && b[1] == 'I' && b[2] == 'F' && b[3] == '8') return "gif";
  if (b[0] == 'B' && b[1] == 'M') return "bmp";
  return "";
}

}  // namespace img
