// Web pages in the user's browser must not drive the server: requests are checked by their
// Host and Origin headers, the WebSocket upgrade included.

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/util/img/test_images.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace fs = std::filesystem;
using testsupport::HttpClient;
using testsupport::ServerProcess;

namespace {

// A non-loopback IPv4 address of this machine, "" when it has none.
std::string ownAddress() {
  // Walks the interface list and stops at the first IPv4 address whose interface is not flagged
  // loopback. Entries without an address are skipped.
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (auto* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    found = buf;
  }
  // found holds its own copy of the text, so the list can be freed here.
  freeifaddrs(list);
  return found;
}

// Each test gets its own temporary folder holding one PNG, and a fresh server process whose cache
// lies inside that folder.
class CrossSite : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = img::testing::TempDir("vesk-cross-site");
    img::testing::WriteFile(root_ + "/a.png", img::testing::MakePNG({.width = 64, .height = 48}));
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"-binDir", VESK_TOOLS_DIR, "-cacheDir", root_ + "/cache"});
    ASSERT_TRUE(server_->Start()) << server_->Failure();
    port_ = server_->Port();
  }
  // The server is stopped before its cache folder is removed.
  void TearDown() override {
    server_.reset();
    fs::remove_all(root_);
  }
  std::string host(const std::string& name) const { return name + ":" + std::to_string(port_); }
  size_t registered() {
    return nlohmann::json::parse(HttpClient(port_).Get("/images").body)["files"].size();
  }
  // Sends a WebSocket upgrade with these headers and returns the answer's status.
  int upgrade(const testsupport::HeaderList& extra) {
    // Host is always the loopback address with the port, so only the extra headers, usually
    // Origin, vary. The key is fixed.
    std::string req = "GET /ws HTTP/1.1\r\nHost: " + host("127.0.0.1") +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    for (auto& [k, v] : extra) req += k + ": " + v + "\r\n";
    req += "\r\n";
    HttpClient c(port_);
    return c.Raw(req).status;
  }

  std::string root_;
  std::unique_ptr<ServerProcess> server_;
  int port_ = 0;
};

// Each refused POST must get 403 with an empty body. The same client must then still get 200 from
// /info, so a refusal keeps the connection open.
TEST_F(CrossSite, BrowserRequestsFromOtherSitesAreRefusedAndDoNothing) {
  std::string body = "{\"paths\":[\"" + root_ + "\"]}";
  struct Case {
    const char* name;
    testsupport::HeaderList headers;
  };
  const Case cases[] = {
      {"cross-site form post", {{"Origin", "https://example.com"}, {"Content-Type", "text/plain"}}},
      {"opaque origin", {{"Origin", "null"}}},
      {"rebound host name", {{"Host", "evil.example:" + std::to_string(port_)}}},
      {"rebound host, loopback origin", {{"Host", "evil.example"}, {"Origin", "http://localhost:3000"}}},
  };
  for (const Case& c : cases) {
    HttpClient client(port_);
    auto r = client.Post("/include", body, c.headers);
    EXPECT_EQ(r.status, 403) << c.name;
    EXPECT_EQ(r.body, "") << c.name;
    EXPECT_EQ(client.Get("/info").status, 200) << c.name << ": the connection goes on";
  }
  // None of the refused requests registered the folder.
  EXPECT_EQ(registered(), 0u);
  // Both the Host reason and the Origin reason are logged as warnings.
  EXPECT_TRUE(server_->WaitForLog(std::regex("WARN .* refused POST /include .*host \"evil\\.example:[0-9]+\" is not allowed")));
  EXPECT_TRUE(server_->WaitForLog(std::regex("WARN .* refused POST /include .*origin \"https://example\\.com\" is not allowed")));
  // A foreign Host is refused on GET too.
  EXPECT_EQ(HttpClient(port_).Get("/images", {{"Host", "evil.example"}}).status, 403);
}

TEST_F(CrossSite, LocalAndAddressedRequestsKeepWorking) {
  // Loopback names with and without the port, and bracketed IPv6, all count as local.
  std::vector<std::string> hosts = {host("127.0.0.1"), host("localhost"), "localhost", host("[::1]")};
  // The machine's own address is tried only when it has one.
  if (std::string ip = ownAddress(); !ip.empty()) hosts.push_back(host(ip));
  for (const std::string& h : hosts) {
    auto r = HttpClient(port_).Get("/info", {{"Host", h}});
    EXPECT_EQ(r.status, 200) << h;
    EXPECT_EQ(r.body, "{\"ack\":true}\n") << h;
  }
  // An Origin on loopback with another port is accepted, and the folder's one image gets
  // registered.
  auto r = HttpClient(port_).Post("/include", "{\"paths\":[\"" + root_ + "\"]}",
                                  {{"Host", host("localhost")}, {"Origin", "http://localhost:3000"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(registered(), 1u);
}

TEST_F(CrossSite, WebSocketUpgradeChecksTheOrigin) {
  struct Case {
    const char* origin;  // nullptr: no Origin header
    int status;
  };
  const Case cases[] = {
      {"http://example.com", 403}, {"null", 403}, {nullptr, 403}, {"", 403},
      {"http://localhost:3000", 101}, {"file://", 101}, {"app://desktop-ui", 101},
  };
  for (const Case& c : cases) {
    testsupport::HeaderList h;
    if (c.origin) h.emplace_back("Origin", c.origin);
    EXPECT_EQ(upgrade(h), c.status) << (c.origin ? c.origin : "(none)");
  }
}

}  // namespace
