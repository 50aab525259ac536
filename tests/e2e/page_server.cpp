#include "tests/e2e/page_server.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace e2e {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

PageServer::PageServer(std::string page)
    : page_(std::move(page)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { acceptLoop(); });
}

PageServer::~PageServer() {
  std::vector<std::thread> threads;
  {
    std::scoped_lock lock(mu_);
    stopping_ = true;
    boost::system::error_code ec;
    for (auto& c : conns_) c->shutdown(tcp::socket::shutdown_both, ec);
  }
  // The accept call blocks; a connection of our own wakes it up to see the flag.
  {
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  // The acceptor is joined first, so no thread can be added to threads_ after the swap below.
  acceptor_thread_.join();
  {
    std::scoped_lock lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void PageServer::SetTodo(std::string json) {
  std::scoped_lock lock(mu_);
  todo_ = std::move(json);
}

std::vector<nlohmann::json> PageServer::Reports() const {
  std::scoped_lock lock(mu_);
  return reports_;
}

bool PageServer::WaitReports(const std::function<bool(const std::vector<nlohmann::json>&)>& cond,
                             std::chrono::milliseconds deadline) {
  std::unique_lock lock(mu_);
  // cond runs under mu_ at each wake-up. The result is cond's last value, false when the deadline
  // passes without it holding.
  return changed_.wait_for(lock, deadline, [&] { return cond(reports_); });
}

void PageServer::acceptLoop() {
  for (;;) {
    auto sock = std::make_shared<tcp::socket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*sock, ec);
    std::scoped_lock lock(mu_);
    // Checked after accept, so the wake-up connection from the destructor ends the loop.
    if (stopping_) return;
    if (ec) continue;
    conns_.push_back(sock);
    threads_.emplace_back([this, sock] { serve(sock); });
  }
}

void PageServer::serve(std::shared_ptr<tcp::socket> sock) {
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(*sock, buf, req, ec);
    if (ec) return;

    http::response<http::string_body> res(http::status::ok, req.version());
    res.set(http::field::cache_control, "no-store");
    std::string target(req.target());
    if (req.method() == http::verb::post && target == "/report") {
      std::scoped_lock lock(mu_);
      // Parsed without exceptions, so a body that is not JSON is stored as a discarded value.
      reports_.push_back(nlohmann::json::parse(req.body(), nullptr, false));
      changed_.notify_all();
      res.set(http::field::content_type, "application/json");
      res.body() = "{}";
    } else if (req.method() == http::verb::get && target == "/todo") {
      std::scoped_lock lock(mu_);
      res.set(http::field::content_type, "application/json");
      res.body() = todo_;
    } else if (req.method() == http::verb::get && target.rfind("/favicon", 0) != 0) {
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = page_;
    } else {
      res.result(http::status::not_found);
    }
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    http::write(*sock, res, ec);
    // Stops on a write error, or when either side asked to close.
    if (ec || !res.keep_alive()) return;
  }
}

}  // namespace e2e
