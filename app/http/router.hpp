#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/http/context.hpp"
#include "app/http/host_check.hpp"

namespace http {

using Handler = std::function<void(Context&)>;

// Routes requests by method and path. A pattern segment ":name" matches exactly one
// non-empty segment of the URL-decoded path. Every request passes two layers, outermost
// first: recovery (a handler that throws gets status 500 and a report in the log, and the
// connection goes on serving), then request logging (one line per completed request).
// Requests that match no route: a path that differs from a route of the same method only
// by a trailing slash is redirected to it (301 for GET, 307 otherwise); anything else gets
// 404 "404 page not found".
class Router {
 public:
  void GET(std::string pattern, Handler h) { Handle("GET", std::move(pattern), std::move(h)); }
  void POST(std::string pattern, Handler h) { Handle("POST", std::move(pattern), std::move(h)); }
  void Handle(std::string method, std::string pattern, Handler h);
  // Refuses requests that `check` refuses with 403 and an empty body, before any route or
  // redirect, with a WARNING line naming what was refused.
  void Guard(HostCheck check) { guard_ = std::move(check); }

  // Runs one request; its answer has been sent (or the connection marked to close) when
  // this returns. Safe to call from many connection threads at once.
  void Serve(Context& c) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // of the pattern, split at "/"
    Handler handler;
  };
  const Route* match(std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* params) const;
  void dispatch(Context& c) const;

  std::vector<Route> routes_;  // in the order of registration; fixed before serving
  std::optional<HostCheck> guard_;
};

// Percent-encodes the bytes of a path that may not appear in a URL path as they are.
std::string EscapePath(std::string_view path);
// Decodes %XX escapes; false when an escape is malformed. "+" stays "+".
bool UnescapePath(std::string_view raw, std::string& out);
// Go-style duration text: "850ns", "120.5µs", "3.25ms", "1.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace http
