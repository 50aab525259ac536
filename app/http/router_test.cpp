// The HTTP layer served for real on a free port with routes of its own.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <sstream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/http/json.hpp"
#include "app/http/router.hpp"
#include "app/http/server.hpp"
#include "app/util/panic.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace {

using testsupport::HttpClient;
using testsupport::Response;

// A gate a handler waits at until the test opens it.
struct Gate {
  // entered and open change only under this lock, and every change is announced to all waiters on
  // cv.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  // Called by a handler: it marks its arrival and wakes the test, then blocks its own connection
  // thread until release.
  void pass() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  void waitEntered() {
    std::unique_lock lock(mu);
    // The wait is bounded at ten seconds, so a request that never reaches the handler does not
    // hang the test; the later checks fail instead.
    cv.wait_for(lock, std::chrono::seconds(10), [this] { return entered; });
  }
  // Also called from TearDown, so a handler still blocked at the gate can finish before the server
  // closes.
  void release() {
    std::scoped_lock lock(mu);
    open = true;
    cv.notify_all();
  }
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before the logging back-end is set up, the log writer is the error output:
    // capture it to read the request lines and recovery reports.
    logPath_ = tmp_ / "log";
    // For the whole process, the log file replaces descriptor 2 while the test runs. The original
    // descriptor is kept in savedErr_ and put back in TearDown.
    int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    savedErr_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);

    http::Router r;
    r.GET("/info", [](http::Context& c) { c.JSON(200, {{"ack", true}}); });
    r.POST("/include", [](http::Context& c) {
      auto paths = http::BindStringList(c.Body(), "paths");
      c.JSON(200, {{"files", paths}});
    });
    // Counting the empty segment before the leading slash, this pattern has four segments, so only
    // paths of exactly four segments can reach it.
    r.GET("/item/:id/:type", [](http::Context& c) {
      c.JSON(200, {{"id", c.Param("id")}, {"type", c.Param("type")}, {"path", c.Path()}});
    });
    r.GET("/missing", [](http::Context& c) {
      c.Status(404);
      c.AttachError(util::Error("image not found"));
    });
    // PanicIf throws a util::Panic, which carries a trace; /throw raises a plain standard
    // exception with none.
    r.GET("/panic", [](http::Context&) { util::PanicIf(util::Error("disk full")); });
    r.GET("/throw", [](http::Context&) { throw std::runtime_error("plain failure"); });
    // Answers in full and then fails, to reach the recovery branch where the headers are already
    // out.
    r.GET("/late-panic", [](http::Context& c) {
      c.JSON(200, {{"half", true}});
      util::PanicIf(util::Error("after the answer"));
    });
    r.GET("/echo-header", [](http::Context& c) {
      c.JSON(200, {{"x", c.Header("x-test")}, {"none", c.Header("x-absent")}, {"addr", c.RemoteAddr()}});
    });
    r.POST("/echo-body", [](http::Context& c) { c.JSON(200, {{"body", c.Body()}}); });
    // The lambda holds its own copy of the shared_ptr, so the gate lives as long as the router
    // keeps this handler.
    r.GET("/slow", [gate = gate_](http::Context& c) {
      gate->pass();
      c.JSON(200, {{"slow", true}});
    });
    // Port 0 lets the system pick a free port, which is then read back through Port().
    auto [srv, err] = http::Server::Listen("127.0.0.1:0", std::move(r));
    ASSERT_FALSE(err) << err.message();
    server_ = std::move(srv);
    port_ = server_->Port();
    // Serve runs on its own thread until Close in TearDown makes it return.
    serving_ = std::thread([this] { server_->Serve(); });
  }

  void TearDown() override {
    // The gate opens before the server closes, so a handler blocked in /slow cannot keep join from
    // returning.
    gate_->release();
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
    if (savedErr_ >= 0) {
      ::dup2(savedErr_, STDERR_FILENO);
      ::close(savedErr_);
    }
  }

  std::string Log() const { return testsupport::ReadFile(logPath_); }
  bool LogHas(const std::regex& re) {
    // Polls for up to five seconds because the request line is written only after the answer is
    // finished, so a response can arrive before its log line.
    return testsupport::WaitFor([&] { return std::regex_search(Log(), re); }, std::chrono::seconds(5));
  }

  testsupport::TempDir tmp_;
  std::string logPath_;
  int savedErr_ = -1;
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  int port_ = 0;
};

TEST_F(RouterTest, JSONAnswerAndKeepAlive) {
  HttpClient c(port_);
  for (int i = 0; i < 3; ++i) {
    // The same client is used each time: three answers on one connection show keep-alive.
    Response r = c.Get("/info");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "{\"ack\":true}\n");
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    // 13 bytes: the 12 characters of {"ack":true} and the newline the JSON writer appends.
    EXPECT_EQ(r.Header("Content-Length"), "13");
  }
}

TEST_F(RouterTest, PathParametersAreDecodedSegments) {
  HttpClient c(port_);
  // The query stays out of both the path and the parameters, while %20 and %3F decode to a space
  // and '?'.
  Response r = c.Get("/item/a%20b%3F/thumb?x=1");
  ASSERT_EQ(r.status, 200) << r.error;
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["id"], "a b?");
  EXPECT_EQ(j["type"], "thumb");
  EXPECT_EQ(j["path"], "/item/a b?/thumb");
  // Routing sees the decoded path, where an escaped slash is a separator.
  for (const char* target : {"/item//x", "/item/a/b/c", "/item/a", "/item/a%2Fb/c/d"}) {
    // "/item//x" has an empty segment where :id needs text. "/item/a%2Fb/c/d" decodes to six
    // segments and "/item/a/b/c" has five, against the route's four; "/item/a" has three.
    EXPECT_EQ(c.Get(target).status, 404) << target;
  }
}

TEST_F(RouterTest, UnmatchedRequests) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* location;
  };
  const Case cases[] = {
      {"GET", "/info/", 301, "/info"},
      {"GET", "/info/?a=b", 301, "/info?a=b"},
      {"POST", "/include/", 307, "/include"},
      {"GET", "/item/1/original/", 301, "/item/1/original"},
      {"GET", "/include", 404, nullptr},   // known path, other method
      {"GET", "/include/", 404, nullptr},  // no GET route to redirect to
      {"POST", "/info", 404, nullptr},
      {"HEAD", "/info", 404, nullptr},
      {"OPTIONS", "/info", 404, nullptr},
      {"GET", "/", 404, nullptr},
      {"GET", "//info", 404, nullptr},
      {"GET", "/INFO", 404, nullptr},
      {"GET", "/nothing/", 404, nullptr},
  };
  HttpClient c(port_);
  // One connection serves every case, so each 404 and redirect must also leave that connection
  // usable for the next.
  for (const auto& k : cases) {
    std::string what = std::string(k.method) + " " + k.target;
    Response r = c.Request(k.method, k.target, "");
    ASSERT_EQ(r.status, k.status) << what << " " << r.error;
    if (k.location) {
      EXPECT_EQ(r.Header("Location"), k.location) << what;
    } else {
      EXPECT_EQ(r.Header("Content-Type"), "text/plain") << what;
      // A HEAD answer carries no body, so only its headers are checked.
      if (std::string(k.method) != "HEAD") {
        EXPECT_EQ(r.body, "404 page not found") << what;
      }
    }
  }
}

TEST_F(RouterTest, StatusOnlyAnswerAndRequestLine) {
  HttpClient c(port_);
  Response r = c.Get("/missing");
  ASSERT_EQ(r.status, 404) << r.error;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Content-Length"), "0");
  std::string local = std::to_string(c.LocalPort());
  // The status is right-aligned to three columns and the duration to ten, hence " +" before the
  // number. The address is the client's own port as the server sees it, and the handler's attached
  // error ends the line.
  EXPECT_TRUE(LogHas(std::regex(R"(\[HTTP\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 404 \| +[0-9.]+(ns|µs|ms|s) \| 127\.0\.0\.1:)" +
                                local + R"( \| GET "/missing" image not found\n)")))
      << Log();
  EXPECT_EQ(c.Get("/info").status, 200);
  // The next request on the same connection gets its own line, with no error text.
  EXPECT_TRUE(LogHas(std::regex(R"(\| 200 \| .* \| GET "/info"\n)"))) << Log();
}

TEST_F(RouterTest, FailingHandlersAnswer500AndTheConnectionGoesOn) {
  HttpClient c(port_);
  for (const char* target : {"/panic", "/throw"}) {
    Response r = c.Get(target);
    ASSERT_EQ(r.status, 500) << target << " " << r.error;
    EXPECT_EQ(r.body, "") << target;
    // Reuses the connection of the failed request, showing that the 500 left it open.
    Response again = c.Get("/info");  // same connection
    EXPECT_EQ(again.status, 200) << target << " " << again.error;
  }
  // The panic report needs at least one trace line after the message. The plain exception has no
  // trace, so only its message line is checked.
  EXPECT_TRUE(LogHas(std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[Recovery\] Panic recovery -> disk full\n.+)"))) << Log();
  EXPECT_TRUE(LogHas(std::regex(R"(\[Recovery\] Panic recovery -> plain failure\n)"))) << Log();
  // No request line for the failed requests.
  EXPECT_EQ(Log().find("\"/panic\""), std::string::npos) << Log();
  EXPECT_EQ(Log().find("\"/throw\""), std::string::npos) << Log();
}

TEST_F(RouterTest, BindingFailureIs500WithEmptyBody) {
  HttpClient c(port_);
  // The key differs in case and text follows the JSON, yet binding is expected to accept both and
  // find ["/a"].
  Response ok = c.Post("/include", R"({"PATHS":["/a"]} junk)");
  ASSERT_EQ(ok.status, 200) << ok.error;
  EXPECT_EQ(ok.body, "{\"files\":[\"/a\"]}\n");
  // An empty body, a list holding a number, and a top-level array are each expected to fail
  // binding. That failure ends in the recovery layer's empty 500.
  for (const char* body : {"", "{\"paths\":[1]}", "[]"}) {
    Response r = c.Post("/include", body, {{"Content-Type", "text/plain"}});
    EXPECT_EQ(r.status, 500) << body;
    EXPECT_EQ(r.body, "") << body;
  }
  // The connection still serves after these failures.
  EXPECT_EQ(c.Get("/info").status, 200);
}

TEST_F(RouterTest, FailureAfterAnAnswerClosesTheConnection) {
  HttpClient c(port_);
  Response r = c.Get("/late-panic");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "{\"half\":true}\n");
  // The headers were already out, so recovery marks the connection to close instead of answering
  // again. The client sees the whole JSON and then the close.
  EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(5)));
  EXPECT_TRUE(LogHas(std::regex(R"(Panic recovery -> after the answer)"))) << Log();
  // A new connection shows that the server as a whole keeps serving.
  EXPECT_EQ(testsupport::Get(port_, "/info").status, 200);
}

TEST_F(RouterTest, HeadersBodyAndRemoteAddress) {
  HttpClient c(port_);
  // Sent as "X-Test" and read as "x-test", so header lookup ignores case; an absent header reads
  // as "".
  Response r = c.Get("/echo-header", {{"X-Test", "v1"}});
  ASSERT_EQ(r.status, 200) << r.error;
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["x"], "v1");
  EXPECT_EQ(j["none"], "");
  EXPECT_EQ(j["addr"], "127.0.0.1:" + std::to_string(c.LocalPort()));

  // A chunked body and one announced with "Expect: 100-continue" both arrive whole.
  std::string chunked =
      "POST /echo-body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
  // Chunks of 3 and 2 bytes, ended by a zero-size chunk, give "abcde".
  Response rc = c.Raw(chunked);
  ASSERT_EQ(rc.status, 200) << rc.error;
  EXPECT_EQ(nlohmann::json::parse(rc.body)["body"], "abcde");
  ASSERT_TRUE(c.Send("POST /echo-body HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"));
  // The server must send the interim 100 before the client sends the three body bytes. The body
  // then gets the final 200.
  Response interim = c.Read();
  EXPECT_EQ(interim.status, 100) << interim.error;
  Response final = c.Raw("xyz");
  ASSERT_EQ(final.status, 200) << final.error;
  EXPECT_EQ(nlohmann::json::parse(final.body)["body"], "xyz");
}

TEST_F(RouterTest, ConnectionCloseAndHTTP10) {
  {
    HttpClient c(port_);
    // When asked to close, the server echoes Connection: close and then closes.
    Response r = c.Get("/info", {{"Connection", "close"}});
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(5)));
  }
  {
    HttpClient c(port_);
    // An HTTP/1.0 request that does not ask for keep-alive also ends its connection after the
    // answer.
    Response r = c.Raw("GET /info HTTP/1.0\r\n\r\n");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(5)));
  }
}

TEST_F(RouterTest, BrokenAndOversizedRequestsAreRefusedAndClosed) {
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  // Each case is raw bytes. Malformed request lines, versions, escapes, targets, header names,
  // lengths or chunk sizes expect 400. A 2 << 20 byte (2 MiB) header value expects 431. A body
  // announced at 1e9 bytes, or a single chunk of 0x900000 bytes, expects 413.
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET /info HTTP/9.9\r\n\r\n", 400},
      {"bad escape", "GET /info%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"no path", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad header", "GET /info HTTP/1.1\r\nHo st: x\r\n\r\n", 400},
      {"bad length", "POST /echo-body HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
      {"bad chunk", "POST /echo-body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"huge header", "GET /info HTTP/1.1\r\nX-Big: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
      {"huge body announced", "POST /echo-body HTTP/1.1\r\nContent-Length: 1000000000\r\n\r\nabc", 413},
      {"huge chunked body",
       "POST /echo-body HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string("900000\r\n") +
           std::string(0x900000, 'b') + "\r\n0\r\n\r\n",
       413},
  };
  for (const auto& k : cases) {
    // A fresh client for each case, since every refusal is expected to close its connection.
    HttpClient c(port_);
    Response r = c.Raw(k.bytes);
    EXPECT_EQ(r.status, k.status) << k.name << " " << r.error;
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(5))) << k.name;
  }
  // The server is unharmed.
  EXPECT_EQ(testsupport::Get(port_, "/info").status, 200);
}

TEST_F(RouterTest, BlockedHandlerHoldsUpOnlyItsOwnConnection) {
  HttpClient slow(port_);
  // Send writes the request without reading an answer, so the handler can wait at the gate while
  // the test goes on.
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate_->waitEntered();
  // Other connections are served while the handler waits.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(testsupport::Get(port_, "/info").status, 200);
  // Released only after the other connections were served, so those answers could not have waited
  // on this one.
  gate_->release();
  Response r = slow.Read();
  EXPECT_EQ(r.status, 200) << r.error;
}

TEST_F(RouterTest, ManyConnectionsAtOnce) {
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  // 24 clients send 20 requests each. About a third of the requests, those where (i + t) % 3 is
  // zero, post to /include.
  for (int t = 0; t < 24; ++t) {
    clients.emplace_back([&, t] {
      HttpClient c(port_);
      for (int i = 0; i < 20; ++i) {
        Response r = (i + t) % 3 == 0 ? c.Post("/include", R"({"paths":["x"]})") : c.Get("/info");
        if (r.status == 200) ok++;
      }
    });
  }
  for (auto& th : clients) th.join();
  // All 24 * 20 = 480 answers must be 200.
  EXPECT_EQ(ok.load(), 24 * 20);
  // Every request line is whole: concurrent writers never mix their lines.
  std::istringstream in(Log());
  int lines = 0;
  for (std::string l; std::getline(in, l);) {
    if (l.find("[HTTP]") == std::string::npos) continue;
    ++lines;
    // Each line must match a whole-line pattern, so text from two writers mixed into one line
    // fails the match.
    EXPECT_TRUE(std::regex_match(l, std::regex(R"(\[HTTP\] [^\[]+ \| 200 \| [^|]+ \| 127\.0\.0\.1:\d+ \| (GET "/info"|POST "/include"))")))
        << l;
  }
  // Exactly one line per request: 480.
  EXPECT_EQ(lines, 24 * 20);
}

TEST(ServerListen, ErrorsNameTheAddress) {
  // ":0" names no host, so the server listens on every interface at a port the system picks.
  auto [first, err] = http::Server::Listen(":0", http::Router());
  ASSERT_FALSE(err) << err.message();
  std::string taken = ":" + std::to_string(first->Port());
  auto [second, err2] = http::Server::Listen(taken, http::Router());
  EXPECT_EQ(second, nullptr);
  // Binding the port the first server holds must fail with a message that names the address.
  EXPECT_EQ(err2.message(), "listen tcp " + taken + ": bind: Address already in use");
  for (const char* bad : {":70000", ":-1", ":65536"}) {
    auto [s, e] = http::Server::Listen(bad, http::Router());
    EXPECT_EQ(s, nullptr) << bad;
    // bad + 1 drops the leading colon, so ":70000" must give "listen tcp: address 70000: invalid
    // port".
    EXPECT_EQ(e.message(), std::string("listen tcp: address ") + (bad + 1) + ": invalid port");
  }
}

TEST(ServerListen, EveryInterfaceTakesIPv4AndIPv6) {
  http::Router r;
  r.GET("/info", [](http::Context& c) { c.JSON(200, {{"ack", true}}); });
  auto [srv, err] = http::Server::Listen(":0", std::move(r));
  ASSERT_FALSE(err) << err.message();
  std::thread t([&] { srv->Serve(); });
  EXPECT_EQ(testsupport::Get(srv->Port(), "/info").status, 200);
  HttpClient v6(srv->Port(), "::1");
  // The IPv6 request runs only if a connection to "::1" succeeds, so hosts without IPv6 loopback
  // still pass.
  if (v6.Connected()) {
    Response r6 = v6.Get("/info");
    EXPECT_EQ(r6.status, 200) << r6.error;
  }
  // Close makes Serve return so the thread can be joined.
  srv->Close();
  t.join();
}

}  // namespace
