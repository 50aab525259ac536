/*
 * Implements a blocking WebSocket client for tests on top of Beast by driving a private io_context
 * until a completion flag is set or a deadline passes. Each public call starts one asynchronous
 * operation and waits for it: Impl::run pumps the context, and Impl::runOp adds recording the
 * failure text in `error`. Read keeps its operation pending across calls, so a read that timed out
 * is finished by a later Read instead of being started again. Connection state (connected, closed,
 * last error, pong count) lives in Impl and is what the accessors report.
 */
#include "tests/support/ws_client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

namespace testsupport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;
  std::string error;
  bool connected = false;
  bool closed = false;
  int pongs = 0;
  // A read that is still pending from an earlier call.
  bool reading = false;
  // Written by the read handler, which may run during a later call to run, so these are members
  // rather than locals of Read.
  bool readDone = false;
  boost::system::error_code readEc;

  // Runs the I/O until `done` or the deadline.
  bool run(const bool& done, std::chrono::milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    // run_one_until leaves the context stopped once it runs out of work; without restart every
    // later wait would return 0 at once.
    ioc.restart();
    while (!done) {
      // A return of 0 means either the deadline passed or the context had no ready work; only the
      // deadline ends the wait, otherwise the context is restarted and polled again.
      if (ioc.run_one_until(end) == 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        ioc.restart();
      }
    }
    return true;
  }

  template <typename Start>
  bool runOp(Start&& start, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    bool done = false;
    boost::system::error_code ec;
    // The handler ignores any arguments after the error code (such as bytes transferred), so one
    // lambda fits handshake, write, ping and close.
    start([&](boost::system::error_code e, auto&&...) {
      ec = e;
      done = true;
    });
    if (!run(done, within)) {
      error = "timed out";
      return false;
    }
    if (ec) error = ec.message();
    return !ec;
  }
};

WsClient::WsClient(int port, const HeaderList& headers, const std::string& target) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  boost::system::error_code ec;
  // A synchronous connect; on failure `connected` stays false and Error() holds the reason.
  beast::get_lowest_layer(m.ws).socket().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) {
    m.error = ec.message();
    return;
  }
  // Every given header is set on the upgrade request, e.g. the default Origin that the server
  // checks.
  m.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [k, v] : headers) req.set(k, v);
  }));
  // Counts only pong frames; capturing `m` by reference holds because Impl is heap-owned and
  // outlives its own stream.
  m.ws.control_callback([&m](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++m.pongs;
  });
  std::string host = "127.0.0.1:" + std::to_string(port);
  // Connected becomes true only after the handshake completes without error.
  m.connected = m.runOp([&](auto&& h) { m.ws.async_handshake(host, target, h); });
}

WsClient::~WsClient() = default;

bool WsClient::Connected() const { return impl_->connected && !impl_->closed; }
const std::string& WsClient::Error() const { return impl_->error; }
bool WsClient::LastWasText() const { return impl_->ws.got_text(); }
bool WsClient::Closed() const { return impl_->closed; }
int WsClient::CloseCode() const { return impl_->ws.reason().code; }
int WsClient::PongsSeen() const { return impl_->pongs; }

int WsClient::LocalPort() const {
  boost::system::error_code ec;
  return beast::get_lowest_layer(impl_->ws).socket().local_endpoint(ec).port();
}

std::optional<std::string> WsClient::Read(std::chrono::milliseconds within) {
  Impl& m = *impl_;
  if (!m.connected || m.closed) return std::nullopt;
  // A new read starts only when none is pending; the buffer is cleared so the earlier message does
  // not prefix the next one.
  if (!m.reading) {
    m.reading = true;
    m.readDone = false;
    m.buf.clear();
    m.ws.async_read(m.buf, [&m](boost::system::error_code ec, std::size_t) {
      m.readEc = ec;
      m.readDone = true;
    });
  }
  // On timeout `reading` stays true, so the next call waits on this same read.
  if (!m.run(m.readDone, within)) return std::nullopt;  // still pending
  m.reading = false;
  if (m.readEc) {
    m.error = m.readEc.message();
    // Any read error, a close by the server included, marks the client closed, so Connected()
    // turns false and later Reads return at once.
    m.closed = true;
    return std::nullopt;
  }
  return beast::buffers_to_string(m.buf.data());
}

bool WsClient::SendText(const std::string& text) {
  Impl& m = *impl_;
  // Sets the text opcode for this and later writes on the stream.
  m.ws.text(true);
  return m.runOp([&](auto&& h) { m.ws.async_write(net::buffer(text), h); });
}

bool WsClient::Ping() {
  Impl& m = *impl_;
  return m.runOp([&](auto&& h) { m.ws.async_ping({}, h); });
}

bool WsClient::Close() {
  Impl& m = *impl_;
  return m.runOp([&](auto&& h) { m.ws.async_close(websocket::close_code::normal, h); });
}

bool WsClient::SendRaw(std::string_view bytes) {
  Impl& m = *impl_;
  return m.runOp([&](auto&& h) {
    // Writes straight to the TCP socket, bypassing WebSocket framing, so a test can send frames
    // the stream itself would never produce.
    net::async_write(beast::get_lowest_layer(m.ws).socket(), net::buffer(bytes.data(), bytes.size()), h);
  });
}

}  // namespace testsupport
