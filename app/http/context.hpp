#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/util/error.hpp"

namespace http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A network connection taken over from the HTTP layer (an upgrade), with the I/O context
// that drives it. Defined in session.hpp.
struct RawConn;

// One parsed request as the connection read it.
struct Request {
  std::string method;
  std::string target;   // as sent: path and query, still escaped
  std::string path;     // URL-decoded path
  std::string rawPath;  // escaped path, as sent
  std::string query;    // after "?", still escaped; "" when none
  unsigned version = 11;  // 10 or 11
  bool keepAlive = true;
  Headers headers;
  std::string body;
};

// The connection a request arrived on, as a handler's answer sees it. Implemented by the
// HTTP session; a test or another transport may supply its own.
class Conn {
 public:
  virtual ~Conn() = default;
  // Writes every byte before returning. Returns false when the connection failed or a
  // write made no progress within the write time-out; the connection is then unusable.
  virtual bool Write(std::string_view data) = 0;
  virtual std::string RemoteAddr() const = 0;
  // Hands the connection over; the HTTP layer neither reads nor writes it afterwards.
  // Null when this connection cannot be taken over.
  virtual std::unique_ptr<RawConn> Hijack() = 0;
};

// A request being handled, and its answer. Handlers run on the connection's own thread.
class Context {
 public:
  Context(Conn& conn, Request req);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const std::string& Method() const { return req_.method; }
  const std::string& Path() const { return req_.path; }  // URL-decoded
  std::string Param(std::string_view name) const;        // value of ":name", "" when absent
  std::string Header(std::string_view name) const;       // "" when absent
  const std::string& Body() const { return req_.body; }
  std::string RemoteAddr() const { return conn_.RemoteAddr(); }

  // Answers with `obj` as JSON (Content-Type "application/json; charset=utf-8"). The
  // answer is sent before the call returns.
  void JSON(int status, const nlohmann::json& obj);
  // The same with a body already encoded by the JSON conventions (a line feed at its end).
  void JSONText(int status, std::string_view encoded);
  // Records the status; if nothing else is written, the answer has an empty body and is
  // sent after the handler returns.
  void Status(int status) { status_ = status; }
  // Attaches an error; its text shows in the request-log line.
  void AttachError(const util::Error& e) { errors_.push_back(e); }
  // Sends the file at `path` (Content-Type, Last-Modified, conditional and range requests)
  // in chunks, before the call returns; failures to open it answer 404, 403 or 500.
  void File(const std::string& path);

  // Used by the router and the connection.
  const Request& request() const { return req_; }
  int status() const { return status_; }
  const std::vector<util::Error>& errors() const { return errors_; }
  bool headersSent() const { return headersSent_; }
  bool broken() const { return broken_; }  // a write failed; the connection must close
  void closeAfter() { broken_ = true; }      // the connection closes after this request
  void setParams(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }
  // Sends a whole answer: status line, the given headers (Content-Length and Connection are
  // added), then the body. Ignored when an answer was already sent.
  void respond(int status, const Headers& headers, std::string_view body);
  // Sends the answer of a handler that wrote nothing: the recorded status, empty body.
  void finish();
  // Writes bytes as they are, as the whole answer (the status is only recorded for the
  // request log); the connection closes after the request.
  void writeRawAnswer(int status, std::string_view bytes);
  // Takes the connection over (an upgrade). Nothing more is written for this request and
  // the connection is not read again by the HTTP layer. Null when it cannot be taken.
  std::unique_ptr<RawConn> Hijack();
  bool hijacked() const { return hijacked_; }

 private:
  // Sends the status line and headers (and Content-Length when `contentLength` >= 0).
  bool writeHead(int status, const Headers& headers, long long contentLength);
  bool write(std::string_view data);

  Conn& conn_;
  Request req_;
  std::vector<std::pair<std::string, std::string>> params_;
  int status_ = 200;
  std::vector<util::Error> errors_;
  bool headersSent_ = false;
  bool broken_ = false;
  bool hijacked_ = false;
};

// "Mon, 02 Jan 2006 15:04:05 GMT" for a time in seconds since the epoch.
std::string HTTPDate(std::int64_t unixSeconds);
// Parses the three HTTP date forms; false when `s` is none of them.
bool ParseHTTPDate(std::string_view s, std::int64_t& unixSeconds);

}  // namespace http
