/*
 * Sends a file as the body of a 200 answer, and maps open failures to 404, 403 or 500 text
 * answers.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "app/http/context.hpp"

namespace http {

void Context::File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return respond(404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found");
    if (err == EACCES || err == EPERM) return respond(403, {{"Content-Type", "text/plain; charset=utf-8"}}, "403 Forbidden");
    return respond(500, {{"Content-Type", "text/plain; charset=utf-8"}}, "500 Internal Server Error");
  }
  struct stat st {};
  ::fstat(fd, &st);
  // Content-Length is the size that fstat reports when the header is written.
  if (!writeHead(200, {{"Content-Type", "application/octet-stream"}}, st.st_size)) {
    ::close(fd);
    return;
  }
  char buf[64 << 10];
  // Reads in chunks of 64 KiB until end of file, a read error or a failed write.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0 || !write(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  ::close(fd);
}

}  // namespace http
