/*
 * Matches each request to a registered route by method and slash-split path segments, and runs the
 * route inside two layers. Serve catches any exception from the guard, the handler or the
 * finishing step and reports it, and only a request that finishes without one gets a log line. An
 * unmatched request goes through dispatch's trailing-slash redirect or a plain-text 404. match and
 * dispatch are const and only read routes_, so lookups can run from many connection threads at
 * once. The free helpers escape and unescape paths and format durations for the log line.
 */
#include "app/http/router.hpp"

#include <strings.h>
#include <time.h>

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "app/util/log.hpp"
#include "app/util/panic.hpp"

namespace http {
namespace {

// Empty pieces are kept, so a leading slash gives an empty first segment: "/info" splits into {"",
// "info"}, "/" into {"", ""} and "//info" into {"", "", "info"}. Paths with different slash counts
// therefore never have equal segment counts.
std::vector<std::string> splitSegments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string localStamp(const char* layout) {
  time_t now = time(nullptr);
  struct tm tm {};
  // localtime_r fills a struct owned by the caller, so concurrent connection threads do not share
  // one result buffer.
  localtime_r(&now, &tm);
  char buf[64];
  strftime(buf, sizeof buf, layout, &tm);
  return buf;
}

// The recovery layer's report: the failure's text and the call chain where it was raised.
void reportPanic(Context& c, const std::string& what, const std::string& trace) {
  std::string report = fmt::format("{} [Recovery] Panic recovery -> {}\n", localStamp("%Y/%m/%d %H:%M:%S"), what);
  report += trace;
  // The report always ends in a newline, whether or not the trace already had one, so the next log
  // line starts on a line of its own.
  if (!report.empty() && report.back() != '\n') report += '\n';
  logging::WriteRaw(report);
  // If nothing has been sent yet, the client still gets an empty 500 and the connection can carry
  // further requests.
  if (!c.headersSent()) {
    c.respond(500, {}, "");
  } else {
    // Part of an answer is out; the rest cannot be told apart from a complete one.
    c.closeAfter();
  }
}

bool isUpgrade(const Request& r) {
  for (const auto& [k, v] : r.headers) {
    // Only the header name is compared, case-insensitively and at its full length, so "UPGRADE"
    // counts but "Upgrade-Insecure-Requests" does not.
    if (k.size() == 7 && strncasecmp(k.c_str(), "upgrade", 7) == 0) return true;
  }
  return false;
}

void logRequest(const Context& c, std::chrono::steady_clock::duration took) {
  const Request& r = c.request();
  // The {:?} field below prints this target quoted and escaped, as in GET "/info?a=b".
  std::string path = r.query.empty() ? r.path : r.path + "?" + r.query;
  std::string line = fmt::format("[HTTP] {} | {:>3} | {:>10} | {} | {} {:?}", localStamp("%Y/%m/%d - %H:%M:%S"),
                                 c.status(), FormatDuration(took), c.RemoteAddr(), r.method, path);
  const char* sep = " ";
  // Errors attached by the handler follow the request: the first after a space and each later one
  // after "; ", as in GET "/missing" image not found.
  for (const util::Error& e : c.errors()) {
    line += sep;
    line += e.message();
    sep = "; ";
  }
  line += '\n';
  logging::WriteRaw(line);
}

}  // namespace

void Router::Handle(std::string method, std::string pattern, Handler h) {
  routes_.push_back(Route{std::move(method), splitSegments(pattern), std::move(h)});
}

const Router::Route* Router::match(std::string_view method, std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>* params) const {
  std::vector<std::string> segs = splitSegments(path);
  for (const Route& r : routes_) {
    // Routes are tried in registration order and the first full match wins. A route with a
    // different segment count is ruled out before any segment is compared.
    if (r.method != method || r.segments.size() != segs.size()) continue;
    std::vector<std::pair<std::string, std::string>> found;
    bool ok = true;
    for (size_t i = 0; ok && i < segs.size(); ++i) {
      const std::string& p = r.segments[i];
      // A ":name" segment captures any non-empty segment under the name after the colon.
      // "/item/:id/:type" against "/item/7/thumb" yields id=7 and type=thumb, while "/item//thumb"
      // fails on the empty segment.
      if (!p.empty() && p[0] == ':') {
        ok = !segs[i].empty();
        found.emplace_back(p.substr(1), segs[i]);
      } else {
        ok = p == segs[i];
      }
    }
    if (ok) {
      // Captures are written out only for the route that matched. A redirect probe passes null
      // because it needs none.
      if (params) *params = std::move(found);
      return &r;
    }
  }
  return nullptr;
}

void Router::dispatch(Context& c) const {
  const Request& req = c.request();
  std::vector<std::pair<std::string, std::string>> params;
  if (const Route* r = match(req.method, req.path, &params)) {
    c.setParams(std::move(params));
    r->handler(c);
    return;
  }
  const std::string& p = req.path;
  // The root "/" is never redirected. "/info/" probes "/info" and "/info" probes "/info/", each
  // for the same method. The Location is escaped again because the routed path is the decoded one,
  // and any query is carried over.
  if (p.size() > 1) {
    std::string other = p.back() == '/' ? p.substr(0, p.size() - 1) : p + "/";
    if (match(req.method, other, nullptr)) {
      std::string location = EscapePath(other);
      if (!req.query.empty()) location += "?" + req.query;
      // A 307 keeps the method and body on the repeated request, which a 301 does not promise for
      // methods other than GET.
      c.respond(req.method == "GET" ? 301 : 307, {{"Location", location}}, "");
      return;
    }
  }
  c.respond(404, {{"Content-Type", "text/plain"}}, "404 page not found");
}

void Router::Serve(Context& c) const {
  // Recovery is the outer layer: a failure anywhere inside passes by the request logging.
  try {
    auto start = std::chrono::steady_clock::now();
    // An empty refusal text means the guard accepts the request. With no guard set, every request
    // is dispatched.
    if (std::string why = guard_ ? guard_->Refusal(c.request()) : ""; !why.empty()) {
      // Function-local static, so it is created once, on the first refusal.
      static const logging::Logger log("web");
      log.warning("refused {} {} from {}: {}", c.request().method, c.request().path, c.RemoteAddr(), why);
      if (isUpgrade(c.request())) {
        // Refused upgrades get the handshake's own refusal: status line only, then close.
        c.writeRawAnswer(403, "HTTP/1.1 403 Forbidden\r\n\r\n");
      } else {
        c.respond(403, {}, "");
      }
    } else {
      dispatch(c);
    }
    // finish runs before the log line is written, so a client can read its answer before the line
    // appears. An exception from dispatch or finish skips both steps, and no line is logged.
    c.finish();
    logRequest(c, std::chrono::steady_clock::now() - start);
  } catch (const util::Panic& p) {
    reportPanic(c, p.what(), p.trace());
  } catch (const std::exception& e) {
    reportPanic(c, e.what(), "");
  } catch (...) {
    reportPanic(c, "unknown failure", "");
  }
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : path) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Letters, digits, the unreserved marks, the sub-delimiters, ':', '@' and '/' pass through.
    // Every other byte becomes %XX in upper-case hex, including each byte of a multi-byte UTF-8
    // character; a space (0x20) becomes "%20".
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool UnescapePath(std::string_view raw, std::string& out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    // A '%' needs two more characters. "%4" at the end or "%zz" fails, and out then holds only the
    // part decoded so far.
    if (i + 2 >= raw.size()) return false;
    int hi = hex(raw[i + 1]), lo = hex(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%3F" gives 3*16+15 = 63, the byte '?'.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  long long ns = d.count();
  // A negative duration prints as "0ns".
  if (ns < 0) ns = 0;
  auto trimmed = [](double v, int decimals, const char* unit) {
    std::string s = fmt::format("{:.{}f}", v, decimals);
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s + unit;
  };
  if (ns < 1000) return fmt::format("{}ns", ns);
  if (ns < 1000000) return trimmed(ns / 1e3, 3, "µs");
  if (ns < 1000000000) return trimmed(ns / 1e6, 6, "ms");
  return trimmed(ns / 1e9, 9, "s");
}

}  // namespace http
