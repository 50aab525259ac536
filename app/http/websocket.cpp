/*
 * Turns a hijacked HTTP connection into a WebSocket, driven on the same io_context by whichever
 * thread calls ReadMessage or is inside ServeWebSocket. ServeWebSocket checks Origin and the
 * upgrade headers, takes over the connection, sets timeouts and limits, runs the handshake, and
 * calls the handler on the session thread. Afterwards it shuts the connection down and runs out
 * the remaining work. Send may be called from any thread: it only posts the message, so the queue,
 * writing flag and timer are touched only where the io_context runs. Writes go out one at a time,
 * each raced by a timer, and an overfull queue, a failed write or an expired timer drops the
 * connection.
 */
#include "app/http/websocket.hpp"

#include <atomic>
#include <deque>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket.hpp>

#include "app/http/router.hpp"
#include "app/http/session.hpp"

namespace http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;

struct WebSocket::Impl {
  // ws is built by moving the stream out of raw, which works because raw is declared, and so
  // initialised, before ws.
  explicit Impl(std::unique_ptr<RawConn> r, const WebSocketOptions& o)
      : raw(std::move(r)), ws(std::move(*raw->stream)), writeTimer(*raw->ioc), options(o) {}

  // Runs the connection's I/O until `done`.
  void runUntil(const bool& done) {
    raw->ioc->restart();
    while (!done) {
      // run_one returns 0 once no work remains. The loop then stops with `done` still false
      // instead of spinning.
      if (raw->ioc->run_one() == 0) break;
    }
  }

  // Drops the connection: pending reads and writes fail at once.
  void drop() {
    boost::system::error_code ec;
    // Closing the socket under the websocket makes pending reads and writes complete with an error
    // at once.
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  // On the connection's thread.
  void enqueue(std::string text) {
    if (dropped) return;
    // A client that lets maxQueued messages pile up is treated as too slow and dropped, instead of
    // letting the queue grow without bound.
    if (queue.size() >= options.maxQueued) {
      dropped = true;
      drop();
      return;
    }
    queue.push_back(std::move(text));
    // A write starts here only when none is in flight; otherwise the running write's handler picks
    // this message up.
    if (!writing) writeNext();
  }

  void writeNext() {
    writing = true;
    ws.text(true);
    writeTimer.expires_after(options.writeTimeout);
    // Each write gets a new generation number. The timer drops the connection only if its
    // generation is still current, so a timer armed for write 1 that fires after that write
    // completed is ignored.
    writeTimer.async_wait([this, gen = ++writeGeneration](boost::system::error_code ec) {
      if (!ec && gen == writeGeneration && writing) {
        // The client has stopped reading.
        dropped = true;
        drop();
      }
    });
    // The buffer refers to queue.front() until completion. A deque's push_back keeps references to
    // existing elements valid, so enqueue may run during the write.
    ws.async_write(net::buffer(queue.front()), [this](boost::system::error_code ec, std::size_t) {
      ++writeGeneration;  // a time-out that fired meanwhile no longer counts
      writeTimer.cancel();
      queue.pop_front();
      if (ec) {
        dropped = true;
        writing = false;
        // After a failed write, the remaining queued messages are discarded.
        queue.clear();
        drop();
        return;
      }
      if (queue.empty()) {
        writing = false;
      } else {
        writeNext();
      }
    });
  }

  std::unique_ptr<RawConn> raw;       // owns the I/O context; the stream moved into `ws`
  websocket::stream<beast::tcp_stream> ws;
  net::steady_timer writeTimer;
  WebSocketOptions options;
  beast::flat_buffer readBuffer;
  // Touched only on the connection's thread.
  std::deque<std::string> queue;
  bool writing = false;
  bool dropped = false;
  std::uint64_t writeGeneration = 0;
  // Set when the connection has ended; Send stops queuing.
  std::atomic<bool> closed{false};
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() = default;

const std::string& WebSocket::RemoteAddr() const { return impl_->raw->remote; }

void WebSocket::Send(std::string text) {
  // `closed` is atomic because Send runs on other threads while the connection thread sets it.
  if (impl_->closed) return;
  // The posted work holds no ownership: a connection that ends drops what is still queued.
  std::weak_ptr<WebSocket> self = weak_from_this();
  // The posted lambda runs only when some thread drives the io_context, inside ReadMessage or the
  // final run in ServeWebSocket.
  net::post(*impl_->raw->ioc, [self, text = std::move(text)]() mutable {
    if (auto s = self.lock()) s->impl_->enqueue(std::move(text));
  });
}

util::Error WebSocket::ReadMessage() {
  Impl& m = *impl_;
  bool done = false;
  boost::system::error_code result;
  m.readBuffer.clear();
  m.ws.async_read(m.readBuffer, [&](boost::system::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  m.runUntil(done);
  // The io_context ran out of work before the read completed.
  if (!done) return util::Error("connection stopped");
  if (!result) return util::Error();
  // A normal close, end of stream and an unmasked client frame are all reported as "EOF" rather
  // than as a failure.
  if (result == websocket::error::closed || result == net::error::eof || result == bhttp::error::end_of_stream ||
      result == websocket::error::bad_unmasked_frame) {
    return util::Error("EOF");
  }
  return util::Error(result.message());
}

bool ValidOrigin(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  auto escapesOK = [&](std::string_view t) {
    for (size_t i = 0; i < t.size(); ++i) {
      // Each '%' needs two hex digits after it, so a trailing "%4" fails.
      if (t[i] == '%' && (i + 2 >= t.size() || !hex(t[i + 1]) || !hex(t[i + 2]))) return false;
    }
    return true;
  };
  if (s[0] == '/') return escapesOK(s);  // an absolute path

  // scheme ":" ...
  size_t colon = 0;
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (colon = 1; colon < s.size(); ++colon) {
    char c = s[colon];
    if (c == ':') break;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  if (colon >= s.size()) return false;
  std::string_view rest = s.substr(colon + 1);
  // Any query is dropped before the checks.
  rest = rest.substr(0, rest.find('?'));
  if (rest.substr(0, 2) != "//") return escapesOK(rest);  // opaque or rooted path

  // "//" authority, then the path.
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // Userinfo up to the last '@' is ignored.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  // A bracketed IPv6 host may only be followed by nothing or by ':' and a port.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (!port.empty() && port[0] != ':') return false;
  } else if (auto c = host.rfind(':'); c != std::string_view::npos) {
    port = host.substr(c);
    host = host.substr(0, c);
  }
  // Starts at 1 to skip the ':'. A bare ":" passes with an empty port.
  for (size_t i = 1; i < port.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(port[i]))) return false;
  }
  for (char c : host) {
    // Bytes at or above 0x80 pass unchecked; ASCII must be alphanumeric or one of the listed
    // characters.
    if (static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) == std::string_view::npos) return false;
  }
  return escapesOK(host) && escapesOK(path);
}

void ServeWebSocket(Context& c, const std::function<void(const std::shared_ptr<WebSocket>&)>& handler,
                    const WebSocketOptions& options) {
  const Request& r = c.request();
  // The already-parsed Request is rebuilt as a Beast message because the websocket accept takes
  // one.
  bhttp::request<bhttp::empty_body> req;
  req.method_string(r.method);
  req.target(r.target);
  req.version(r.version);
  for (const auto& [k, v] : r.headers) req.insert(k, v);

  if (!ValidOrigin(c.Header("Origin"))) {
    c.writeRawAnswer(403, "HTTP/1.1 403 Forbidden\r\n\r\n");
    return;
  }
  if (!websocket::is_upgrade(req)) {
    c.respond(400, {{"Content-Type", "text/plain; charset=utf-8"}}, "400 Bad Request");
    c.closeAfter();
    return;
  }
  // Hijack returns null when headers were already sent or the connection was already taken over.
  std::unique_ptr<RawConn> raw = c.Hijack();
  if (!raw) {
    c.respond(500, {}, "");
    return;
  }
  auto ws = std::shared_ptr<WebSocket>(new WebSocket(std::make_unique<WebSocket::Impl>(std::move(raw), options)));
  WebSocket::Impl& m = *ws->impl_;
  // The handshake is bounded at 10 s. With no idle timeout and no pings, an idle client stays
  // connected.
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::seconds(10);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  m.ws.set_option(t);
  m.ws.read_message_max(options.maxMessage);
  m.ws.auto_fragment(false);  // every message goes out as one frame
  // Removes the Server header from the handshake response.
  m.ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) { res.erase(bhttp::field::server); }));

  // The opening handshake; a request the handshake refuses gets its answer from it.
  bool done = false;
  boost::system::error_code ec;
  // Accepting with `req` answers the request that was already read, instead of reading a new one
  // from the stream.
  m.ws.async_accept(req, [&](boost::system::error_code e) {
    ec = e;
    done = true;
  });
  m.runUntil(done);
  if (done && !ec) {
    c.Status(101);
    // The handler runs synchronously on the session thread, and the connection stays open until it
    // returns.
    handler(ws);
  } else {
    c.Status(400);
  }
  // The connection ends: no more queuing, close, and let the aborted work finish here.
  m.closed = true;
  m.writeTimer.cancel();
  m.drop();
  // Running to completion lets every cancelled or aborted handler that captured the Impl finish
  // while it is still alive.
  m.raw->ioc->restart();
  m.raw->ioc->run();
}

}  // namespace http
