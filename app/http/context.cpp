/*
 * Builds the HTTP/1.1 answer to one request and writes it to the connection. respond and
 * writeRawAnswer do nothing once headersSent_ is set. writeHead forms the status line and headers.
 * write forwards the bytes and sets broken_ after the first failed write, which closes the
 * connection. finish sends the recorded status when a handler wrote nothing. HTTPDate and
 * ParseHTTPDate convert between epoch seconds and HTTP date texts.
 */
#include "app/http/context.hpp"

#include <time.h>

#include <cstring>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/http/json.hpp"

namespace http {
namespace {

// Only ASCII letters are folded, as header names are matched; any other byte must be equal.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Statuses whose answers never carry a body or a Content-Length.
bool bodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

Context::Context(Conn& conn, Request req) : conn_(conn), req_(std::move(req)) {}

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return "";
}

std::string Context::Header(std::string_view name) const {
  for (const auto& [k, v] : req_.headers) {
    if (equalFoldASCII(k, name)) return v;
  }
  return "";
}

void Context::JSON(int status, const nlohmann::json& obj) { JSONText(status, EncodeJSON(obj)); }

void Context::JSONText(int status, std::string_view encoded) {
  respond(status, {{"Content-Type", "application/json; charset=utf-8"}}, encoded);
}

// After one failed write, later writes are skipped and report false, so a half-sent answer is
// never continued.
bool Context::write(std::string_view data) {
  if (broken_) return false;
  if (!conn_.Write(data)) broken_ = true;
  return !broken_;
}

bool Context::writeHead(int status, const Headers& headers, long long contentLength) {
  // Marked as sent before writing, so a failed write still blocks a second answer.
  headersSent_ = true;
  status_ = status;
  std::string reason(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  for (const auto& [k, v] : headers) head += fmt::format("{}: {}\r\n", k, v);
  auto now = std::chrono::system_clock::now();
  head += fmt::format("Date: {}\r\n", HTTPDate(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
  if (contentLength >= 0 && !bodyless(status)) head += fmt::format("Content-Length: {}\r\n", contentLength);
  // HTTP/1.0 closes by default, so keeping the connection open must be stated there; HTTP/1.1
  // keeps it open unless told to close.
  if (!req_.keepAlive) {
    head += "Connection: close\r\n";
  } else if (req_.version == 10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  return write(head);
}

void Context::respond(int status, const Headers& headers, std::string_view body) {
  if (headersSent_) return;
  if (!writeHead(status, headers, static_cast<long long>(body.size()))) return;
  // A HEAD answer keeps the Content-Length of the body it would have had, but sends no body.
  if (req_.method != "HEAD" && !bodyless(status) && !body.empty()) write(body);
}

void Context::writeRawAnswer(int status, std::string_view bytes) {
  if (headersSent_) return;
  headersSent_ = true;
  status_ = status;
  write(bytes);
  closeAfter();
}

void Context::finish() {
  if (!headersSent_) respond(status_, {}, "");
}

std::string HTTPDate(std::int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  // For 0 seconds this gives "Thu, 01 Jan 1970 00:00:00 GMT"; tm_wday and tm_mon index the name
  // tables.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool ParseHTTPDate(std::string_view s, std::int64_t& unixSeconds) {
  // strptime needs a terminated text; the "C" locale names are the only ones HTTP uses.
  std::string text(s);
  // The layouts are tried in turn: the preferred form, the older form with a full day name and a
  // two-digit year, and the asctime form.
  for (const char* layout : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = strptime(text.c_str(), layout, &tm);
    // A layout counts only when it consumes the whole text; timegm then reads the fields as UTC.
    if (end != nullptr && *end == '\0') {
      unixSeconds = static_cast<std::int64_t>(timegm(&tm));
      return true;
    }
  }
  return false;
}

}  // namespace http
