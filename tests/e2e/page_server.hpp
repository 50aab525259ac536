#pragma once

// A tiny HTTP server for the end-to-end test page: it serves one HTML page, hands the page
// its work through GET /todo and collects what the page reports through POST /report.
// Every connection gets its own thread; all of them end when the server object goes.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

namespace e2e {

class PageServer {
 public:
  // Serves `page` for every GET other than /todo, on a free port of 127.0.0.1.
  explicit PageServer(std::string page);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int Port() const { return port_; }
  // The JSON text that GET /todo answers from now on ("{}" at first).
  void SetTodo(std::string json);
  // Every report posted so far, in arrival order.
  std::vector<nlohmann::json> Reports() const;
  // Waits until `cond` holds for the reports so far, or the deadline passes.
  bool WaitReports(const std::function<bool(const std::vector<nlohmann::json>&)>& cond,
                   std::chrono::milliseconds deadline);

 private:
  void acceptLoop();
  void serve(std::shared_ptr<boost::asio::ip::tcp::socket> sock);

  std::string page_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread acceptor_thread_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;                                              // guarded by mu_
  std::string todo_ = "{}";                                            // guarded by mu_
  std::vector<nlohmann::json> reports_;                                // guarded by mu_
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> conns_;  // guarded by mu_
  std::vector<std::thread> threads_;                                   // guarded by mu_
};

}  // namespace e2e
