/*
 * Accepts TCP connections on one io_context that Serve runs on the calling thread, and hands each
 * accepted socket, wrapped in a Session, to a detached thread that runs it. Listen parses
 * "host:port", opens either a dual-stack socket for all interfaces or one bound to a literal IP,
 * and returns a Server or an error naming the address and failed step. Close posts the acceptor
 * shutdown onto that io_context, after which Serve's run() returns. A failed accept backs off with
 * a doubling delay instead of stopping the loop.
 */
#include "app/http/server.hpp"

#include <cerrno>
#include <cstring>
#include <charconv>
#include <system_error>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "app/http/session.hpp"

namespace http {

namespace net = boost::asio;
using tcp = net::ip::tcp;

struct Server::Impl {
  // Concurrency hint 1: only the thread inside Serve runs this context.
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  net::steady_timer backoff{ioc};
  // Zero means the last accept succeeded; otherwise it holds the current backoff.
  std::chrono::milliseconds delay{0};
  // Shared with every session as const. Each session thread holds its own reference to it.
  std::shared_ptr<const Router> router;
  ServerOptions options;
  util::Error stopped;

  void acceptNext() {
    auto session = std::make_unique<Session>(router, options.writeTimeout);
    auto& sock = session->socket();
    acceptor.async_accept(sock, [this, s = std::move(session)](boost::system::error_code ec) mutable {
      // Close makes the pending accept fail with operation_aborted. The is_open check also covers
      // an error that arrives after the acceptor was closed.
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;  // closed
      if (ec) {
        // Out of descriptors or memory, or an aborted handshake: wait a little, go on.
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : std::min(delay * 2, std::chrono::milliseconds(1000));
        backoff.expires_after(delay);
        backoff.async_wait([this](boost::system::error_code e) {
          if (!e && acceptor.is_open()) acceptNext();
        });
        return;
      }
      delay = std::chrono::milliseconds(0);
      try {
        // The thread owns its session (and through it the router): nothing it uses can
        // go away under it.
        std::thread([s = std::move(s)]() mutable { s->Run(); }).detach();
      } catch (const std::system_error&) {
        // No thread to serve it: the session closes the connection as it goes.
      }
      // Each callback arms exactly one next accept, so at most one accept is ever pending.
      acceptNext();
    });
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

namespace {

util::Error listenError(const std::string& addr, const char* op, const boost::system::error_code& ec) {
  return util::Error(fmt::format("listen tcp {}: {}: {}", addr, op, ec.message()));
}

// `op` records which step failed, for the error message. On failure the acceptor is closed, so the
// caller can retry the same acceptor with another endpoint.
bool openBindListen(tcp::acceptor& a, const tcp::endpoint& ep, bool dualStack, boost::system::error_code& ec,
                    const char*& op) {
  op = "socket";
  a.open(ep.protocol(), ec);
  if (ec) return false;
  op = "setsockopt";
  // Turning v6_only off lets the IPv6 socket also accept IPv4 clients as mapped addresses.
  if (dualStack) a.set_option(net::ip::v6_only(false), ec);
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) {
    op = "bind";
    a.bind(ep, ec);
  }
  if (!ec) {
    op = "listen";
    a.listen(net::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    boost::system::error_code ignored;
    a.close(ignored);
    return false;
  }
  return true;
}

}  // namespace

std::pair<std::unique_ptr<Server>, util::Error> Server::Listen(const std::string& addr, Router router,
                                                               ServerOptions options) {
  // Splits at the last colon so IPv6 literals work. Example: "[::1]:8080" gives host "[::1]" and
  // port "8080", and the brackets are stripped below to leave "::1".
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {nullptr, util::Error(fmt::format("listen tcp: address {}: missing port in address", addr))};
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  long port = -1;
  auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // Requiring the whole text to be consumed rejects "80x". A leading '-' parses, but "-1" then
  // fails the range check.
  if (portText.empty() || perr != std::errc() || end != portText.data() + portText.size() || port < 0 || port > 65535) {
    return {nullptr, util::Error(fmt::format("listen tcp: address {}: invalid port", portText))};
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  auto impl = std::make_unique<Impl>();
  impl->router = std::make_shared<const Router>(std::move(router));
  impl->options = options;
  boost::system::error_code ec;
  const char* op = "";
  auto p = static_cast<unsigned short>(port);
  if (host.empty()) {
    // Every interface: one dual-stack socket, or IPv4 alone where IPv6 is missing.
    if (!openBindListen(impl->acceptor, tcp::endpoint(tcp::v6(), p), true, ec, op)) {
      // These codes mean the machine lacks IPv6. Any other failure, such as a busy port, is
      // reported instead of retried on IPv4.
      bool noV6 = ec == net::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL ||
                  ec.value() == EAFNOSUPPORT || ec.value() == EPROTONOSUPPORT;
      if (!noV6) return {nullptr, listenError(addr, op, ec)};
      if (!openBindListen(impl->acceptor, tcp::endpoint(tcp::v4(), p), false, ec, op)) {
        return {nullptr, listenError(addr, op, ec)};
      }
    }
  } else {
    // Only a literal address is accepted; host names are not resolved.
    net::ip::address ip = net::ip::make_address(host, ec);
    if (ec) return {nullptr, util::Error(fmt::format("listen tcp: lookup {}: not an IP address", host))};
    if (!openBindListen(impl->acceptor, tcp::endpoint(ip, p), false, ec, op)) {
      return {nullptr, listenError(addr, op, ec)};
    }
  }
  return {std::unique_ptr<Server>(new Server(std::move(impl))), util::Error()};
}

unsigned short Server::Port() const {
  boost::system::error_code ec;
  // Reads back the bound port, which is how a Listen on port 0 learns the one the system chose.
  return impl_->acceptor.local_endpoint(ec).port();
}

util::Error Server::Serve() {
  // Arms the first accept before run(), otherwise run() would find no work and return at once.
  impl_->acceptNext();
  impl_->ioc.run();
  return impl_->stopped;
}

void Server::Close() {
  // The acceptor and timer are touched only on the io_context's thread, so Close posts the work
  // there rather than closing directly. The raw pointer requires the Server to outlive the posted
  // work.
  net::post(impl_->ioc, [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    impl->backoff.cancel();
  });
}

util::Error ListenAndServe(const std::string& addr, Router router) {
  auto [server, err] = Server::Listen(addr, std::move(router));
  if (err) return err;
  return server->Serve();
}

}  // namespace http
