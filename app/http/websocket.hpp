#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/http/context.hpp"
#include "app/util/error.hpp"

namespace http {

struct WebSocketOptions {
  // A message write that does not complete in this time drops the connection.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(5);
  // Messages waiting for a slow client beyond this many drop the connection too.
  std::size_t maxQueued = 4096;
  // The largest message read from a client.
  std::size_t maxMessage = 1 << 20;
};

// A server-side WebSocket connection (RFC 6455). It is driven by the thread that accepted
// it: that thread runs its I/O while it waits in ReadMessage. Send may be called from any
// thread; it only queues, and the connection's own thread writes the queued messages one
// at a time, so frames never interleave and a slow client holds up nobody else.
class WebSocket : public std::enable_shared_from_this<WebSocket> {
 public:
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  const std::string& RemoteAddr() const;
  // Queues `text` to go out as one unfragmented text frame. Never waits.
  void Send(std::string text);
  // Waits for one data message (text or binary), answering pings and skipping pongs.
  // Returns no error when a message arrived, "EOF" when the client closed the connection
  // (a close frame, or an unmasked frame, which is answered with close 1002), else the
  // failure. Only the connection's own thread calls it.
  util::Error ReadMessage();

  struct Impl;

 private:
  friend void ServeWebSocket(Context&, const std::function<void(const std::shared_ptr<WebSocket>&)>&,
                             const WebSocketOptions&);
  explicit WebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// True when `origin` is not empty and parses as an absolute URI or an absolute path.
bool ValidOrigin(std::string_view origin);

// Handles a WebSocket upgrade request on this connection's thread. A request whose Origin
// is missing or unusable gets "HTTP/1.1 403 Forbidden", an empty line and no body, and the
// connection closes. Otherwise the opening handshake is completed, `handler` runs with the
// connection, and when it returns the network connection is closed.
void ServeWebSocket(Context& c, const std::function<void(const std::shared_ptr<WebSocket>&)>& handler,
                    const WebSocketOptions& options = {});

}  // namespace http
