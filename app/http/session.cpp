/*
 * Serves one connection synchronously on its own thread while still using asynchronous Beast
 * calls: await drives the session's private io_context until each operation completes, which lets
 * the tcp_stream deadlines bound the writes. Run repeats serveOne. Each pass reads the header,
 * sends 100 Continue if the client waits for it, reads the body, builds a Request with its path
 * split off and unescaped, and hands a Context to the router. Unanswerable requests get a short
 * plain-text answer and end the connection. Hijack moves the io_context, stream and read-ahead
 * buffer into a RawConn, after which Run neither closes nor reads the connection.
 */
#include "app/http/session.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

namespace http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

std::string FormatEndpoint(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

Session::Session(std::shared_ptr<const Router> router, std::chrono::milliseconds writeTimeout)
    : ioc_(std::make_unique<net::io_context>(1)),
      stream_(std::make_unique<beast::tcp_stream>(*ioc_)),
      router_(std::move(router)),
      writeTimeout_(writeTimeout) {}

Session::~Session() = default;

template <typename Start>
boost::system::error_code Session::await(Start&& start) {
  boost::system::error_code result;
  bool done = false;
  // The completion handler captures locals by reference. That holds only because the loop below
  // does not return until it has run.
  start([&](boost::system::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  // restart is required because an earlier run_one may have left the context stopped for lack of
  // work.
  ioc_->restart();
  while (!done) {
    if (ioc_->run_one() == 0) return net::error::operation_aborted;  // cannot happen: the op is pending
  }
  return result;
}

bool Session::Write(std::string_view data) {
  if (!stream_) return false;  // taken over
  while (!data.empty()) {
    std::string_view piece = data.substr(0, kWritePiece);
    // Each piece gets its own deadline. A slow reader that keeps taking data finishes, while one
    // that stops fails within one writeTimeout. The 3 MiB + 17 byte test file goes out as 49
    // pieces.
    stream_->expires_after(writeTimeout_);
    auto ec = await([&](auto&& h) { net::async_write(*stream_, net::buffer(piece.data(), piece.size()), h); });
    // Clears the deadline so it cannot cut off the next read.
    stream_->expires_never();
    if (ec) return false;
    data.remove_prefix(piece.size());
  }
  return true;
}

std::unique_ptr<RawConn> Context::Hijack() {
  // A hijack is refused once headers are out, since the raw stream would then continue a partial
  // answer. Setting headersSent_ keeps the Context from writing anything more.
  if (headersSent_) return nullptr;
  std::unique_ptr<RawConn> raw = conn_.Hijack();
  if (raw) {
    headersSent_ = true;
    hijacked_ = true;
  }
  return raw;
}

std::unique_ptr<RawConn> Session::Hijack() {
  if (hijacked_) return nullptr;
  hijacked_ = true;
  // Clears any pending deadline so the new owner's stream does not expire on a timer set here.
  stream_->expires_never();
  // Afterwards stream_ and ioc_ are null, and Write returns false through its first check.
  return std::unique_ptr<RawConn>(new RawConn{std::move(ioc_), std::move(stream_), std::move(buffer_), remote_});
}

void Session::Run() {
  boost::system::error_code ec;
  tcp::endpoint peer = stream_->socket().remote_endpoint(ec);
  // The peer may already be gone by the time this runs, in which case the address is recorded as
  // "unknown".
  remote_ = ec ? std::string("unknown") : FormatEndpoint(peer);
  // Disables Nagle's algorithm so small answers are sent at once.
  stream_->socket().set_option(tcp::no_delay(true), ec);
  while (serveOne()) {
  }
  if (!hijacked_) closeGracefully();
}

void Session::fail(int status, std::string_view text) {
  // The body repeats status and reason, e.g. "400 Bad Request". Connection: close tells the client
  // this is the last answer, and callers return false after it.
  std::string body = fmt::format("{} {}", status, text);
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, text, body.size(), body);
  Write(msg);
}

void Session::closeGracefully() {
  boost::system::error_code ec;
  stream_->socket().shutdown(tcp::socket::shutdown_send, ec);
  // Closing with unread input makes the kernel reset the connection, which can destroy an
  // answer the client has not read yet. Read what is left for a short while first.
  if (!ec) {
    // One deadline for the whole drain. Draining ends at 256 KiB, at EOF, on an error or after one
    // second, whichever comes first.
    stream_->expires_after(std::chrono::seconds(1));
    std::size_t drained = 0;
    char sink[16 << 10];
    while (drained < (256u << 10)) {
      std::size_t n = 0;
      auto rec = await([&](auto&& h) {
        stream_->async_read_some(net::buffer(sink), [&n, h](boost::system::error_code e, std::size_t got) mutable {
          n = got;
          h(e, got);
        });
      });
      if (rec) break;
      drained += n;
    }
    stream_->expires_never();
  }
  stream_->socket().close(ec);
}

bool Session::refuse(boost::system::error_code ec) {
  // The category of Beast's HTTP errors, taken from one known code, so that any parse error can be
  // recognised.
  static const auto& httpCategory = bhttp::make_error_code(bhttp::error::bad_method).category();
  if (ec == bhttp::error::header_limit) {
    fail(431, "Request Header Fields Too Large");
  } else if (ec == bhttp::error::body_limit) {
    fail(413, "Request Entity Too Large");
  } else if (ec.category() == httpCategory && ec != bhttp::error::end_of_stream &&
             ec != bhttp::error::partial_message) {
    fail(400, "Bad Request");
  }
  // Otherwise the client closed or the connection failed: nobody to answer.
  return false;
}

bool Session::serveOne() {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(kBodyLimit);
  stream_->expires_never();  // idle keep-alive connections may stay open

  auto ec = await([&](auto&& h) { bhttp::async_read_header(*stream_, buffer_, parser, h); });
  if (ec) return refuse(ec);

  auto& head = parser.get();
  // 100 Continue is sent only when a body is still expected.
  if (head.version() >= 11 && beast::iequals(head[bhttp::field::expect], "100-continue") && !parser.is_done()) {
    if (!Write("HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  if (!parser.is_done()) {
    ec = await([&](auto&& h) { bhttp::async_read(*stream_, buffer_, parser, h); });
    if (ec) return refuse(ec);
  }

  bhttp::request<bhttp::string_body> msg = parser.release();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version();
  req.keepAlive = msg.keep_alive();
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(msg.body());

  // The target in origin form ("/path?query") or absolute form ("http://host/path?query").
  std::string_view target = req.target;
  if (!target.empty() && target[0] != '/') {
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return fail(400, "Bad Request"), false;
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = target.find('?');
  req.rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  if (req.rawPath.empty() || !UnescapePath(req.rawPath, req.path)) return fail(400, "Bad Request"), false;

  Context ctx(*this, std::move(req));
  router_->Serve(ctx);
  if (hijacked_) return false;  // the stream belongs to someone else now
  // The loop continues only when the handler left the connection usable and the client asked for
  // keep-alive.
  return !ctx.broken() && ctx.request().keepAlive;
}

}  // namespace http
