// The WebSocket endpoint of the HTTP layer, served for real on a free port.
#include "app/http/websocket.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/http/router.hpp"
#include "app/http/server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpClient;
using testsupport::WsClient;

// The cases show what ValidOrigin accepts: a scheme followed by any rest, or an absolute path,
// where the rest must still parse. "localhost:3000" passes because "localhost" reads as a scheme,
// while "example.com" has neither a scheme nor a leading slash.
TEST(ValidOrigin, AbsoluteURIsAndPathsOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:3000", true},
      {"https://example.com/app?x=1", true},
      {"file://", true},
      {"app://./index.html", true},
      {"http://[::1]:8080", true},
      {"/some/path", true},
      {"mailto:someone", true},
      {"", false},
      {"null", false},
      {"localhost:3000", true},  // a scheme "localhost" with an opaque rest
      {"example.com", false},
      {"1http://x", false},
      {"://x", false},
      {"http://x:port", false},
      {"http://[::1", false},
      {"http://bad host", false},
      {"/bad%zzescape", false},
      {"http://x/\x01", false},
  };
  for (const auto& [origin, ok] : cases) {
    EXPECT_EQ(http::ValidOrigin(origin), ok) << origin;
  }
}

// The connections the test's endpoint holds, and how each one ended.
struct Hub {
  // Guards conns and endings. Each handler runs on its connection's thread while the test thread
  // reads these.
  std::mutex mu;
  std::set<std::shared_ptr<http::WebSocket>> conns;
  std::vector<std::string> endings;  // the read's error text, "<nil>" for a message
  // Incremented after the ending is stored and the lock is released, so once a wait sees ended
  // reach n, endings already holds n entries.
  std::atomic<int> ended{0};
  // Copies the set under the lock, so callers can Send to every connection without holding mu
  // while handlers insert and erase.
  std::vector<std::shared_ptr<http::WebSocket>> snapshot() {
    std::scoped_lock lock(mu);
    return {conns.begin(), conns.end()};
  }
};

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    http::Router r;
    http::WebSocketOptions opts;
    // A short write time-out lets the stalled-client test see its drop quickly. A queue limit of
    // 1<<20 messages is far above the 400 that test queues, so only the time-out can drop that
    // client.
    opts.writeTimeout = 300ms;
    opts.maxQueued = 1 << 20;
    // hub is captured by copy as a shared pointer, so every handler keeps the Hub alive for as
    // long as its connection lasts.
    r.GET("/ws", [hub = hub_, opts](http::Context& c) {
      http::ServeWebSocket(
          c,
          [hub](const std::shared_ptr<http::WebSocket>& ws) {
            {
              std::scoped_lock lock(hub->mu);
              hub->conns.insert(ws);
            }
            // The handler reads just one message, so its ending is "<nil>" when the client sent
            // data, else the error that ended the read. Either way the connection leaves conns
            // when the handler returns.
            util::Error err = ws->ReadMessage();
            {
              std::scoped_lock lock(hub->mu);
              hub->conns.erase(ws);
              hub->endings.push_back(err ? err.message() : "<nil>");
            }
            hub->ended++;
          },
          opts);
    });
    // Port 0 lets the system pick a free port, which Port() then reports.
    auto [srv, err] = http::Server::Listen("127.0.0.1:0", std::move(r));
    ASSERT_FALSE(err) << err.message();
    server_ = std::move(srv);
    port_ = server_->Port();
    serving_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    // Close makes Serve return, so the serving thread can be joined.
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
  }
  bool waitConnections(size_t n) {
    return testsupport::WaitFor([&] { return hub_->snapshot().size() == n; });
  }

  std::shared_ptr<Hub> hub_ = std::make_shared<Hub>();
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  int port_ = 0;
};

TEST_F(WebSocketTest, MessagesArriveAsSingleTextFramesInOrder) {
  WsClient a(port_), b(port_);
  ASSERT_TRUE(a.Connected()) << a.Error();
  ASSERT_TRUE(b.Connected()) << b.Error();
  ASSERT_TRUE(waitConnections(2));
  // Each connection gets fifty numbered messages. Each client must then read them in number order
  // and as text frames, which shows that queued sends keep their order per connection.
  for (int i = 0; i < 50; ++i) {
    for (const auto& ws : hub_->snapshot()) ws->Send("{\"n\":" + std::to_string(i) + "}");
  }
  for (WsClient* c : {&a, &b}) {
    for (int i = 0; i < 50; ++i) {
      auto m = c->Read();
      ASSERT_TRUE(m) << c->Error();
      EXPECT_EQ(*m, "{\"n\":" + std::to_string(i) + "}");
      EXPECT_TRUE(c->LastWasText());
    }
  }
}

TEST_F(WebSocketTest, AMessageIsOneUnfragmentedUnmaskedTextFrame) {
  HttpClient c(port_);
  ASSERT_TRUE(c.Send(
      "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nOrigin: http://a\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  ASSERT_EQ(c.Read().status, 101);
  ASSERT_TRUE(waitConnections(1));
  const std::string big(200000, 'm');
  hub_->snapshot().front()->Send(big);
  hub_->snapshot().front()->Send("{}");
  // FIN and text opcode, no mask, 64-bit length, then the payload; then the next frame.
  std::string head = c.ReadBytes(10);
  ASSERT_EQ(head.size(), 10u);
  // 0x81 is the FIN bit with opcode 1 (text): the whole message in one frame.
  EXPECT_EQ(static_cast<unsigned char>(head[0]), 0x81);
  // 127 in the second byte means no mask bit and a 64-bit length to follow, since 200000 exceeds
  // the 65535 that the 16-bit form holds.
  EXPECT_EQ(static_cast<unsigned char>(head[1]), 127);
  std::uint64_t len = 0;
  // The eight length bytes are big-endian and each step shifts in the next one, so 200000 arrives
  // as 00 00 00 00 00 03 0D 40.
  for (int i = 2; i < 10; ++i) len = len << 8 | static_cast<unsigned char>(head[i]);
  EXPECT_EQ(len, big.size());
  EXPECT_TRUE(c.ReadBytes(big.size()) == big);
  // The second message starts right after the first payload: 0x81, then length 2 in the seven-bit
  // form, then "{}". No bytes of another frame come in between.
  EXPECT_EQ(c.ReadBytes(4), std::string("\x81\x02{}", 4));
}

TEST_F(WebSocketTest, ClientEndingsAsTheReadSeesThem) {
  {
    WsClient c(port_);
    ASSERT_TRUE(c.Connected()) << c.Error();
    // The client leaves its scope right after sending, but the handler's single read already got
    // "hello" and records "<nil>".
    ASSERT_TRUE(c.SendText("hello"));
  }
  // Each new client starts only after the previous ending was counted, so endings keeps the order
  // of the three blocks.
  ASSERT_TRUE(testsupport::WaitFor([&] { return hub_->ended.load() == 1; }));
  {
    WsClient c(port_);
    ASSERT_TRUE(c.Connected()) << c.Error();
    ASSERT_TRUE(c.Close());
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return hub_->ended.load() == 2; }));
  {
    // A frame without a mask: answered with close 1002, read as the end of the stream.
    WsClient c(port_);
    ASSERT_TRUE(c.Connected()) << c.Error();
    // A client must mask its frames; this two-byte text frame has no mask bit set.
    ASSERT_TRUE(c.SendRaw(std::string("\x81\x02hi", 4)));
    // Nothing is read within five seconds because the server answers with a close frame, not data.
    EXPECT_FALSE(c.Read(5s));
    EXPECT_TRUE(c.Closed());
    EXPECT_EQ(c.CloseCode(), 1002);
  }
  ASSERT_TRUE(testsupport::WaitFor([&] { return hub_->ended.load() == 3; }));
  std::scoped_lock lock(hub_->mu);
  EXPECT_EQ(hub_->endings, (std::vector<std::string>{"<nil>", "EOF", "EOF"}));
}

TEST_F(WebSocketTest, PingsAreAnsweredAndKeepTheConnection) {
  WsClient c(port_);
  ASSERT_TRUE(c.Connected()) << c.Error();
  ASSERT_TRUE(waitConnections(1));
  // Three pings are sent while no data is queued; the server answers each from inside ReadMessage.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Ping());
  // Pongs show up while the client reads; no data message is on its way yet.
  EXPECT_TRUE(testsupport::WaitFor([&] { return !c.Read(20ms) && c.PongsSeen() == 3; }));
  EXPECT_TRUE(c.Connected()) << c.Error();
  hub_->snapshot().front()->Send("after pings");
  auto m = c.Read();
  ASSERT_TRUE(m) << c.Error();
  EXPECT_EQ(*m, "after pings");
  // Pings and pongs never end the handler's read.
  EXPECT_EQ(hub_->ended.load(), 0);
}

TEST_F(WebSocketTest, UpgradesWithoutAUsableOriginAreForbidden) {
  // nullptr sends the request with no Origin header at all; the other values fail ValidOrigin.
  const char* const origins[] = {nullptr, "null", "", "example.com"};
  for (const char* origin : origins) {
    HttpClient c(port_);
    std::string req =
        "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (origin) req += std::string("Origin: ") + origin + "\r\n";
    req += "\r\n";
    ASSERT_TRUE(c.Send(req));
    // ReadUntilClosed returning exactly the status line and an empty line shows that no body
    // follows and that the server closes the connection.
    EXPECT_EQ(c.ReadUntilClosed(5s), "HTTP/1.1 403 Forbidden\r\n\r\n") << (origin ? origin : "(none)");
  }
  // The same request with an Origin is accepted.
  HttpClient ok(port_);
  ASSERT_TRUE(ok.Send(
      "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nOrigin: http://a\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  auto r = ok.Read();
  EXPECT_EQ(r.status, 101) << r.error;
  // The accept value must be the one the handshake derives from the request's Sec-WebSocket-Key.
  EXPECT_EQ(r.Header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST_F(WebSocketTest, AClientThatStopsReadingIsDroppedWithoutDelayingOthers) {
  WsClient reader(port_), stalled(port_);
  ASSERT_TRUE(reader.Connected()) << reader.Error();
  ASSERT_TRUE(stalled.Connected()) << stalled.Error();
  ASSERT_TRUE(waitConnections(2));
  // Far more than the socket buffers hold; `stalled` never reads.
  const std::string big(64 << 10, 'x');
  const int count = 400;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    for (const auto& ws : hub_->snapshot()) ws->Send(big);
  }
  // Send only queues: handing out all of it took no time worth mentioning.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  int got = 0;
  while (got < count) {
    // Each read may wait up to ten seconds. The reader's messages keep flowing while the stalled
    // connection's writes wait for its 300 ms time-out.
    auto m = reader.Read(10s);
    ASSERT_TRUE(m) << "after " << got << " messages: " << reader.Error();
    ASSERT_EQ(m->size(), big.size());
    ++got;
  }
  // The stalled connection was dropped by its write time-out.
  ASSERT_TRUE(testsupport::WaitFor([&] { return hub_->ended.load() == 1; }));
  // Only the reader remains in conns once the stalled connection's handler has returned.
  EXPECT_EQ(hub_->snapshot().size(), 1u);
  EXPECT_TRUE(reader.Connected());
}

}  // namespace
