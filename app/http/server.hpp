#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "app/http/router.hpp"
#include "app/util/error.hpp"

namespace http {

struct ServerOptions {
  // A write that makes no progress for this long is abandoned and its connection closed,
  // so a client that stops reading cannot hold a handler (and the locks it holds).
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(10);
};

// The listening side of the HTTP service: accepts connections and serves each one on a
// thread of its own with the router, so a handler that blocks holds up only its own
// connection.
class Server {
 public:
  // Listens on `addr`, "host:port" or ":port". Without a host the service takes every
  // interface, IPv6 and IPv4 alike (IPv4 only when the machine has no IPv6). Port 0 asks
  // the system for a free port. The error names the address, e.g.
  // "listen tcp :8080: bind: address already in use".
  static std::pair<std::unique_ptr<Server>, util::Error> Listen(const std::string& addr, Router router,
                                                                ServerOptions options = {});
  ~Server();

  unsigned short Port() const;
  // Accepts connections until Close; returns the error that ended serving, if any.
  util::Error Serve();
  // Stops accepting (from any thread). Connections already accepted keep being served.
  void Close();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Listens on `addr` and serves for ever; returns only with the error that stopped it.
util::Error ListenAndServe(const std::string& addr, Router router);

}  // namespace http
