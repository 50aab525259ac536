// Context::File: sending a file with its type, date, conditional and range requests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <random>

#include <fmt/format.h>

#include "app/http/context.hpp"

namespace http {
namespace {

// 64 << 10 = 65536 bytes, the largest buffer stream allocates for one range.
constexpr std::size_t kChunk = 64 << 10;
// Used as is by the plain-text error answers, and copied and extended by the 416 answers.
const Headers kTextPlain{{"Content-Type", "text/plain; charset=utf-8"}};

// Closes the descriptor on every way out.
struct FileDescriptor {
  int fd = -1;
  // Once fd is set, every early return from File closes it through this destructor.
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Cuts spaces and tabs at both ends; an input that is all blanks gives "".
std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Type by the extension of the last path element, "" when the extension names none.
std::string typeByExtension(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a directory, so "/a.d/file" has no extension and gives
  // "".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  static const std::pair<const char*, const char*> kTypes[] = {
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".svg", "image/svg+xml"},
      {".css", "text/css; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".pdf", "application/pdf"},
      {".xml", "text/xml; charset=utf-8"},
  };
  // The extension is compared in lower case, so "photo.JPG" gives image/jpeg. An unlisted
  // extension gives "", and the caller falls back to sniffing.
  std::string ext = lowerASCII(path.substr(dot));
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "";
}

// Type from the first bytes of the content.
std::string sniffType(std::string_view head) {
  // A head shorter than a signature compares unequal, so an empty or very short file gives
  // application/octet-stream.
  auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  return "application/octet-stream";
}

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  // The end is inclusive: start 0 and length 100 of a 1000-byte file give "bytes 0-99/1000".
  std::string contentRange(std::int64_t size) const {
    return fmt::format("bytes {}-{}/{}", start, start + length - 1, size);
  }
};

bool parseNonNegative(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // Rejects empty text, any trailing character, a leading '+', negatives and values beyond int64.
  return ec == std::errc() && end == s.data() + s.size() && out >= 0;
}

enum class RangeResult { Ok, Invalid, NoOverlap };

// Parses a "bytes=" Range header against a content of `size` bytes.
RangeResult parseRanges(std::string_view header, std::int64_t size, std::vector<ByteRange>& out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (header.substr(0, kPrefix.size()) != kPrefix) return RangeResult::Invalid;
  // Set when some part lies wholly past the end. It matters only if no part can be served.
  bool noOverlap = false;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    size_t comma = rest.find(',');
    std::string part = trim(rest.substr(0, comma));
    // Empty parts, as in "bytes=0-1,,5-6", are skipped.
    if (!part.empty()) {
      size_t dash = part.find('-');
      if (dash == std::string::npos) return RangeResult::Invalid;
      std::string first = trim(std::string_view(part).substr(0, dash));
      std::string last = trim(std::string_view(part).substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-n": the last n bytes.
        std::int64_t n = 0;
        if (!parseNonNegative(last, n)) return RangeResult::Invalid;
        if (n == 0) {
          noOverlap = true;
        } else {
          // With size 1000, "-200" gives start 800 and length 200, and "-5000" is cut to the whole
          // file. With size 0 the length comes out 0, and the part counts as not overlapping.
          if (n > size) n = size;
          r.start = size - n;
          r.length = n;
          if (r.length > 0) {
            out.push_back(r);
          } else {
            noOverlap = true;
          }
        }
      } else {
        std::int64_t a = 0;
        if (!parseNonNegative(first, a)) return RangeResult::Invalid;
        // With size 1000, "1000-" lies past the end. "500-" gives bytes 500 through 999, and
        // "500-5000" is cut to the same; "7-3" is invalid.
        if (a >= size) {
          noOverlap = true;
        } else {
          r.start = a;
          if (last.empty()) {
            r.length = size - a;
          } else {
            std::int64_t b = 0;
            if (!parseNonNegative(last, b) || a > b) return RangeResult::Invalid;
            if (b >= size) b = size - 1;
            r.length = b - a + 1;
          }
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // NoOverlap needs both no usable part and at least one part past the end. "bytes=" with no parts
  // returns Ok with an empty list, which sends the whole file.
  if (out.empty() && noOverlap) return RangeResult::NoOverlap;
  return RangeResult::Ok;
}

std::string randomBoundary() {
  // One generator per thread, seeded once, so concurrent answers never share it. Two 64-bit draws
  // give a boundary of 32 hex digits.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", gen(), gen());
}

}  // namespace

// Steps run in a fixed order: open and stat, the date and star preconditions, the content type,
// then Range. Each refusal returns before any body byte is written.
void Context::File(const std::string& path) {
  FileDescriptor f;
  // Non-blocking, so that a FIFO in place of the file cannot hold the request up; it is
  // refused below like a directory.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) {
    int err = errno;
    // A missing file, or a path element that is not a directory, gives 404; a permission error
    // gives 403; any other open error gives 500.
    if (err == ENOENT || err == ENOTDIR) return respond(404, kTextPlain, "404 page not found");
    if (err == EACCES || err == EPERM) return respond(403, kTextPlain, "403 Forbidden");
    return respond(500, kTextPlain, "500 Internal Server Error");
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return respond(500, kTextPlain, "500 Internal Server Error");
  // Directories, FIFOs and other non-regular files are answered as if absent.
  if (!S_ISREG(st.st_mode)) return respond(404, kTextPlain, "404 page not found");
  const std::int64_t size = st.st_size;
  const std::int64_t mtime = st.st_mtim.tv_sec;
  const std::string& method = Method();
  const bool getOrHead = method == "GET" || method == "HEAD";

  Headers headers;
  // Whole seconds only. A zero or negative time sends no Last-Modified, and the date conditions
  // below are skipped.
  if (mtime > 0) headers.emplace_back("Last-Modified", HTTPDate(mtime));

  // Preconditions. There is no entity tag, so If-Match only holds for "*" and If-None-Match
  // only matches "*".
  auto hasStar = [](const std::string& v) {
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = v.find(',', start);
      // Each comma-separated member is trimmed, so "a, *" counts as a star.
      if (trim(std::string_view(v).substr(start, comma == std::string::npos ? std::string::npos : comma - start)) == "*") {
        return true;
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    return false;
  };
  std::int64_t when = 0;
  // If-Match comes first: If-Unmodified-Since is read only when If-Match is absent, and in the
  // same way If-None-Match is read before If-Modified-Since.
  if (std::string im = Header("If-Match"); !im.empty()) {
    if (!hasStar(im)) return respond(412, headers, "");
  } else if (std::string ius = Header("If-Unmodified-Since"); !ius.empty() && mtime > 0 && ParseHTTPDate(ius, when)) {
    if (mtime > when) return respond(412, headers, "");
  }
  if (std::string inm = Header("If-None-Match"); !inm.empty()) {
    // A matching If-None-Match gives 304 for GET and HEAD but 412 for any other method.
    if (hasStar(inm)) return respond(getOrHead ? 304 : 412, headers, "");
  } else if (std::string ims = Header("If-Modified-Since"); getOrHead && !ims.empty() && mtime > 0 &&
                                                           ParseHTTPDate(ims, when)) {
    // The same second counts as unmodified. mtime 1000 against a date of 1000 gives 304; against
    // 999 the file is sent.
    if (mtime <= when) return respond(304, headers, "");
  }

  // Content type: the extension, else the first bytes.
  std::string type = typeByExtension(path);
  if (type.empty()) {
    char head[512];
    // pread reads at offset 0 without moving the descriptor's position. A failed or empty read
    // sniffs an empty head.
    ssize_t n = ::pread(f.fd, head, sizeof head, 0);
    type = sniffType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  }

  // Byte ranges; If-Range with a date other than the file's asks for the whole file.
  std::vector<ByteRange> ranges;
  std::string rangeHeader = Header("Range");
  if (!rangeHeader.empty() && getOrHead) {
    if (std::string ifRange = Header("If-Range"); !ifRange.empty()) {
      std::int64_t d = 0;
      // If-Range holds only for a date equal to the file's mtime. Any other value, an unparsable
      // one, or a file without an mtime drops Range, so the whole file goes out with 200.
      if (!ParseHTTPDate(ifRange, d) || d != mtime || mtime <= 0) rangeHeader.clear();
    }
  }
  if (!rangeHeader.empty()) {
    RangeResult rr = parseRanges(rangeHeader, size, ranges);
    if (rr != RangeResult::Ok) {
      Headers h = kTextPlain;
      if (rr == RangeResult::NoOverlap) h.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return respond(416, h, rr == RangeResult::NoOverlap ? "invalid range: failed to overlap" : "invalid range");
    }
    std::int64_t total = 0;
    for (const ByteRange& r : ranges) total += r.length;
    // Ranges that ask for more than the whole file (overlaps) get the whole file instead.
    if (total > size) ranges.clear();
  }

  headers.emplace_back("Accept-Ranges", "bytes");
  const bool withBody = method != "HEAD";
  // Streams [start, start+length) of the file; a short read (the file shrank) or a failed
  // write leaves an incomplete answer, so the connection must close.
  auto stream = [&](std::int64_t start, std::int64_t length) {
    // The buffer holds at most kChunk bytes, or less for a short range.
    std::vector<char> buf(static_cast<size_t>(std::min<std::int64_t>(length, kChunk)));
    while (length > 0) {
      size_t want = static_cast<size_t>(std::min<std::int64_t>(length, static_cast<std::int64_t>(buf.size())));
      ssize_t n = ::pread(f.fd, buf.data(), want, start);
      // EINTR and EAGAIN retry the read at the same offset.
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        closeAfter();
        return false;
      }
      if (!write(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
      // pread takes its offset explicitly, so start advances by the bytes actually read, which may
      // be fewer than want.
      start += n;
      length -= n;
    }
    return true;
  };

  if (ranges.empty()) {
    headers.emplace_back("Content-Type", type);
    // A false return from writeHead ends the answer. HEAD also stops here, after a head that
    // carries the same Content-Length as GET.
    if (!writeHead(200, headers, size) || !withBody) return;
    stream(0, size);
  } else if (ranges.size() == 1) {
    headers.emplace_back("Content-Range", ranges[0].contentRange(size));
    headers.emplace_back("Content-Type", type);
    if (!writeHead(206, headers, ranges[0].length) || !withBody) return;
    stream(ranges[0].start, ranges[0].length);
  } else {
    std::string boundary = randomBoundary();
    std::vector<std::string> partHeads;
    std::int64_t total = 0;
    for (size_t i = 0; i < ranges.size(); ++i) {
      // The first part head has no leading CRLF; every later one starts with the CRLF that ends
      // the previous part's bytes.
      partHeads.push_back(fmt::format("{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                                      boundary, ranges[i].contentRange(size), type));
      // The part heads are built ahead of time so the exact multipart length is known for
      // Content-Length before any byte is sent.
      total += static_cast<std::int64_t>(partHeads.back().size()) + ranges[i].length;
    }
    // The leading CRLF of the closing delimiter ends the last part's bytes.
    std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
    total += static_cast<std::int64_t>(tail.size());
    headers.emplace_back("Content-Type", "multipart/byteranges; boundary=" + boundary);
    if (!writeHead(206, headers, total) || !withBody) return;
    for (size_t i = 0; i < ranges.size(); ++i) {
      // Stops at the first failed write or read, and the tail is then not sent.
      if (!write(partHeads[i]) || !stream(ranges[i].start, ranges[i].length)) return;
    }
    write(tail);
  }
}

}  // namespace http
