#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "app/http/context.hpp"
#include "app/http/router.hpp"

namespace http {

// Limits on what one request may bring.
inline constexpr std::size_t kHeaderLimit = 1 << 20;    // request line and header fields
inline constexpr std::size_t kBodyLimit = 8 << 20;      // request body
// Large writes go out in pieces of this size, each with its own time-out.
inline constexpr std::size_t kWritePiece = 64 << 10;

struct RawConn {
  std::unique_ptr<boost::asio::io_context> ioc;  // declared first: outlives the stream
  std::unique_ptr<boost::beast::tcp_stream> stream;
  boost::beast::flat_buffer buffer;  // bytes read ahead of the HTTP layer's last request
  std::string remote;                // "host:port" of the client
};

// One client connection, served on a thread of its own: requests are read and answered one
// after the other (keep-alive) until the client closes, a request is broken or an answer
// cannot be written. All I/O runs on the session's own io_context, driven by that thread,
// so deadlines (beast::tcp_stream) bound the writes.
class Session : public Conn {
 public:
  Session(std::shared_ptr<const Router> router, std::chrono::milliseconds writeTimeout);
  ~Session() override;

  boost::asio::ip::tcp::socket& socket() { return stream_->socket(); }
  // Serves the connection until it ends; closes it unless a handler took it over.
  void Run();

  bool Write(std::string_view data) override;
  std::string RemoteAddr() const override { return remote_; }
  std::unique_ptr<RawConn> Hijack() override;

 private:
  template <typename Start>
  boost::system::error_code await(Start&& start);
  // Reads and answers one request; false when the connection is to end.
  bool serveOne();
  // Ends the connection after a failed read, answering what can be answered.
  bool refuse(boost::system::error_code ec);
  // Answers a request that cannot be served, then closes the connection.
  void fail(int status, std::string_view text);
  // Stops sending, lets the client read what was sent, then closes.
  void closeGracefully();

  // Both move to a RawConn when the connection is taken over.
  std::unique_ptr<boost::asio::io_context> ioc_;  // declared first: outlives the stream
  std::unique_ptr<boost::beast::tcp_stream> stream_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<const Router> router_;
  std::chrono::milliseconds writeTimeout_;
  std::string remote_;
  bool hijacked_ = false;
};

// "host:port" of an endpoint; IPv4 addresses mapped into IPv6 are shown as IPv4.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace http
