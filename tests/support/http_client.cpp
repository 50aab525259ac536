/*
 * A blocking HTTP/1.1 test client built on Boost.Asio and Beast. Each call starts one asynchronous
 * operation on the single socket, then drives the private io_context through Impl::run until the
 * completion handler sets a local `done` flag or the timeout passes. Impl's buffer outlives single
 * reads, so bytes the parser fetched beyond one answer are served to the next Read, ReadBytes or
 * ReadUntilClosed. A time-out closes the socket, so later calls see Connected() false. A connect
 * failure in the constructor is stored in connectError and reported by Read instead of being
 * thrown.
 */
#include "tests/support/http_client.hpp"

#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

namespace testsupport {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// Scans in received order and returns the first match, so a repeated field yields only its first
// value.
std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, beast::string_view(name.data(), name.size()))) return v;
  }
  return "";
}

bool Response::Has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, beast::string_view(name.data(), name.size()))) return true;
  }
  return false;
}

// State shared by every call. `buf` persists across reads, and `timeout` is swapped temporarily by
// the ReadUntilClosed and WaitClosed loops.
struct HttpClient::Impl {
  net::io_context ioc;
  tcp::socket sock{ioc};
  beast::flat_buffer buf;
  std::string host;
  std::chrono::milliseconds timeout;
  std::string connectError;

  // Runs the pending operation until `done` or the deadline; on time-out closes the socket.
  bool run(bool& done) {
    // restart is needed because run_for leaves the context stopped once the previous operation's
    // work ran out.
    ioc.restart();
    ioc.run_for(timeout);
    if (!done) {
      boost::system::error_code ec;
      sock.close(ec);
      ioc.restart();
      // The handlers capture stack locals by reference, so the aborted handler must run here,
      // before those locals go out of scope.
      ioc.run();  // let the aborted operation finish
      return false;
    }
    return true;
  }

  bool write(std::string_view bytes, std::string& err) {
    bool done = false;
    boost::system::error_code ec;
    net::async_write(sock, net::buffer(bytes.data(), bytes.size()), [&](boost::system::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    // The comma operator stores the message and then returns false.
    if (!run(done)) return err = "write timed out", false;
    if (ec) return err = ec.message(), false;
    return true;
  }

  Response read(bool head) {
    Response r;
    bhttp::response_parser<bhttp::string_body> parser;
    // A 1 GiB body limit and a 1 MiB header limit let large answers parse without a limit error.
    parser.body_limit(1ull << 30);
    parser.header_limit(1 << 20);
    // skip(true) makes the parser read no body for a HEAD answer, even when it carries a
    // Content-Length.
    if (head) parser.skip(true);
    bool done = false;
    boost::system::error_code ec;
    bhttp::async_read(sock, buf, parser, [&](boost::system::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!run(done)) return r.error = "read timed out", r;
    if (ec) return r.error = ec.message(), r;
    auto msg = parser.release();
    r.status = static_cast<int>(msg.result_int());
    for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(msg.body());
    return r;
  }
};

// make_address accepts only numeric addresses, not host names. Both a parse error and a connect
// error end up in connectError, and the object is still built.
HttpClient::HttpClient(int port, std::string host, std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->host = host;
  impl_->timeout = timeout;
  boost::system::error_code ec;
  tcp::endpoint ep(net::ip::make_address(host, ec), static_cast<unsigned short>(port));
  if (!ec) impl_->sock.connect(ep, ec);
  if (ec) impl_->connectError = ec.message();
}

HttpClient::~HttpClient() = default;

// False after a failed connect, a time-out close, or Close().
bool HttpClient::Connected() const { return impl_->connectError.empty() && impl_->sock.is_open(); }

int HttpClient::LocalPort() const {
  boost::system::error_code ec;
  // On error this yields the port of a default endpoint, which is 0.
  return impl_->sock.local_endpoint(ec).port();
}

void HttpClient::Close() {
  boost::system::error_code ec;
  impl_->sock.close(ec);
}

Response HttpClient::Request(const std::string& method, const std::string& target, const std::string& body,
                             const HeaderList& headers) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, impl_->host);
  for (const auto& [k, v] : headers) req.set(k, v);
  // A bodiless GET carries no Content-Length. POST and PUT always get one through prepare_payload,
  // "0" for an empty body.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.body() = body;
    req.prepare_payload();
  }
  std::string wire;
  {
    std::ostringstream out;
    out << req;
    wire = out.str();
  }
  if (!Send(wire)) {
    Response r;
    r.error = "send failed";
    return r;
  }
  // Only HEAD tells Read to skip the body.
  return Read(method == "HEAD");
}

Response HttpClient::Get(const std::string& target, const HeaderList& headers) { return Request("GET", target, "", headers); }

Response HttpClient::Post(const std::string& target, const std::string& body, const HeaderList& headers) {
  return Request("POST", target, body, headers);
}

bool HttpClient::Send(std::string_view bytes) {
  if (!Connected()) return false;
  std::string err;
  return impl_->write(bytes, err);
}

Response HttpClient::Read(bool head) {
  if (!Connected()) {
    Response r;
    r.error = impl_->connectError.empty() ? "not connected" : impl_->connectError;
    return r;
  }
  return impl_->read(head);
}

Response HttpClient::Raw(std::string_view bytes) {
  // The server may answer and close before it has read everything (a refused body):
  // the answer is still worth reading when the send fails.
  bool sent = Send(bytes);
  Response r = Read();
  // The send failure is noted only when no answer came back; a readable answer hides it.
  if (!sent && r.status == 0) r.error = "send failed; " + r.error;
  return r;
}

std::string HttpClient::ReadBytes(std::size_t n) {
  // Bytes left in the buffer by an earlier parse come first; only the shortfall is read from the
  // socket.
  std::size_t have = std::min(n, impl_->buf.size());
  std::string out(static_cast<const char*>(impl_->buf.data().data()), have);
  impl_->buf.consume(have);
  if (out.size() == n || !Connected()) return out;
  std::string rest(n - out.size(), '\0');
  bool done = false;
  boost::system::error_code ec;
  std::size_t got = 0;
  net::async_read(impl_->sock, net::buffer(rest), [&](boost::system::error_code e, std::size_t k) {
    ec = e;
    got = k;
    done = true;
  });
  // On time-out nothing from `rest` is kept. On an error such as end of stream, the `got` bytes
  // received before it are still appended.
  if (impl_->run(done)) out.append(rest, 0, got);
  return out;
}

// `within` bounds each read separately, not the whole loop; the saved timeout is restored
// afterwards.
std::string HttpClient::ReadUntilClosed(std::chrono::milliseconds within) {
  std::string out(static_cast<const char*>(impl_->buf.data().data()), impl_->buf.size());
  impl_->buf.consume(impl_->buf.size());
  if (!Connected()) return out;
  auto saved = impl_->timeout;
  impl_->timeout = within;
  for (;;) {
    char chunk[4096];
    bool done = false;
    boost::system::error_code ec;
    std::size_t n = 0;
    impl_->sock.async_read_some(net::buffer(chunk), [&](boost::system::error_code e, std::size_t got) {
      ec = e;
      n = got;
      done = true;
    });
    if (!impl_->run(done)) break;
    // Appended before the error check, since a read can end with an error after some bytes
    // arrived.
    out.append(chunk, n);
    if (ec) break;
  }
  impl_->timeout = saved;
  return out;
}

bool HttpClient::WaitClosed(std::chrono::milliseconds within) {
  if (!Connected()) return true;
  auto saved = impl_->timeout;
  impl_->timeout = within;
  bool closed = false;
  for (;;) {
    char sink[4096];
    bool done = false;
    boost::system::error_code ec;
    impl_->sock.async_read_some(net::buffer(sink), [&](boost::system::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!impl_->run(done)) break;  // still open at the deadline
    // Any error, end of stream or reset alike, counts as closed; data received is discarded.
    if (ec) {
      closed = true;
      break;
    }
  }
  impl_->timeout = saved;
  return closed;
}

// The temporary client and its connection are closed when it goes out of scope.
Response Get(int port, const std::string& target, const HeaderList& headers) {
  HttpClient c(port);
  return c.Get(target, headers);
}

}  // namespace testsupport
