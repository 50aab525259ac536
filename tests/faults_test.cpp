// Faults from the outside: broken requests and WebSocket frames must be answered or closed
// without taking the server down, and a server killed in the middle of a compression run
// must leave every original recoverable.

#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/util/img/test_images.hpp"
#include "tests/support/cache_name.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/ws_client.hpp"

namespace fs = std::filesystem;
namespace t = img::testing;
using nlohmann::json;
using testsupport::HttpClient;
using testsupport::ServerProcess;
using testsupport::WaitFor;
using testsupport::WsClient;

namespace {

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t::TempDir("vesk-faults");
    pics_ = root_ + "/pics";
    cache_ = root_ + "/cache";
    fs::create_directories(pics_);
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"-binDir", VESK_TOOLS_DIR, "-cacheDir", cache_});
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(root_);
  }

  // The server is alive and still serves requests on a new connection.
  void expectServing(const std::string& after) {
    EXPECT_TRUE(server_->Running()) << "the server died after " << after << "\n" << server_->Stderr();
    auto r = testsupport::Get(server_->Port(), "/info");
    EXPECT_EQ(r.status, 200) << "no /info after " << after << ": " << r.error;
  }

  std::string root_, pics_, cache_;
  std::unique_ptr<ServerProcess> server_;
};

std::string request(const std::string& head, const std::string& body = "") {
  return head + "\r\n\r\n" + body;
}

}  // namespace

TEST_F(Faults, BrokenHttpRequestsAreAnsweredOrClosed) {
  ASSERT_TRUE(server_->Start()) << server_->Failure();
  const std::string host = "Host: 127.0.0.1";
  struct Case {
    std::string name;
    std::string bytes;
    std::set<int> answers;  // acceptable statuses; 0: closed without an answer
  };
  std::vector<Case> cases = {
      {"bad JSON", request("POST /include HTTP/1.1\r\n" + host + "\r\nContent-Length: 11", "{\"paths\": ["), {500}},
      {"JSON of the wrong kind", request("POST /include HTTP/1.1\r\n" + host + "\r\nContent-Length: 5", "[1,2]"), {500}},
      {"garbage request line", request("HELLO THERE"), {400, 0}},
      {"unknown HTTP version", request("GET /info HTTP/7.3\r\n" + host), {400, 505, 0}},
      {"header without a colon", request("GET /info HTTP/1.1\r\nHost 127.0.0.1"), {400, 0}},
      {"over-long header", request("GET /info HTTP/1.1\r\n" + host + "\r\nX-Long: " + std::string(1 << 20, 'a')),
       {431, 400, 0}},
      {"bad chunk size", request("POST /include HTTP/1.1\r\n" + host + "\r\nTransfer-Encoding: chunked", "zz\r\n"),
       {400, 0}},
      {"negative Content-Length", request("POST /include HTTP/1.1\r\n" + host + "\r\nContent-Length: -5", "{}"),
       {400, 0}},
      {"two Content-Lengths that differ",
       request("POST /include HTTP/1.1\r\n" + host + "\r\nContent-Length: 2\r\nContent-Length: 3", "{}"), {400, 0}},
      {"NUL in the target", request(std::string("GET /in\0fo HTTP/1.1\r\n", 21) + host), {400, 404, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient http(server_->Port());
    auto r = http.Raw(c.bytes);
    EXPECT_TRUE(c.answers.count(r.status)) << "status " << r.status << " " << r.error;
    expectServing(c.name);
  }

  // A 64 MiB body: refused as too large, or read and refused as bad JSON; either way the
  // server neither dies nor keeps the memory busy for ever.
  {
    HttpClient http(server_->Port(), "127.0.0.1", std::chrono::seconds(60));
    std::string huge(64u << 20, 'x');
    http.Send(request("POST /include HTTP/1.1\r\n" + host + fmt::format("\r\nContent-Length: {}", huge.size())));
    http.Send(huge);
    auto r = http.Read();
    EXPECT_TRUE(r.status == 413 || r.status == 500 || r.status == 0) << r.status;
    expectServing("a 64 MiB body");
  }
  // A request cut off in its body, and one cut off in its header.
  for (std::string cut : {request("POST /include HTTP/1.1\r\n" + host + "\r\nContent-Length: 100", "{\"pa"),
                          std::string("GET /info HTTP/1.1\r\nHo")}) {
    HttpClient http(server_->Port());
    http.Send(cut);
    http.Close();
    expectServing("a request cut short");
  }
}

TEST_F(Faults, BadWebSocketFramesEndOnlyTheirOwnConnection) {
  t::WriteFile(pics_ + "/a.png", t::MakePNG({.width = 200, .height = 150}));
  ASSERT_TRUE(server_->Start()) << server_->Failure();
  WsClient watcher(server_->Port());
  ASSERT_TRUE(watcher.Connected()) << watcher.Error();

  const std::string mask = std::string("\x11\x22\x33\x44", 4);
  struct Case {
    std::string name;
    std::string frame;
    bool protocolError;  // the server must say 1002 before it closes
  };
  std::vector<Case> cases = {
      {"unmasked text frame", std::string("\x81\x02hi", 4), true},
      {"reserved opcode 3", "\x83\x80" + mask, true},
      {"reserved bits set", "\xf1\x80" + mask, true},
      {"fragmented ping", "\x09\x80" + mask, true},
      {"length of 2^63-1", std::string("\x82\xff\x7f\xff\xff\xff\xff\xff\xff\xff", 10) + mask, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsClient bad(server_->Port());
    ASSERT_TRUE(bad.Connected()) << bad.Error();
    ASSERT_TRUE(bad.SendRaw(c.frame));
    EXPECT_FALSE(bad.Read(std::chrono::seconds(10)).has_value());
    EXPECT_TRUE(bad.Closed()) << "the connection stays open after a bad frame";
    if (c.protocolError) {
      EXPECT_EQ(bad.CloseCode(), 1002);
    }
    expectServing(c.name);
  }

  // Handshakes that are cut short or wrong.
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n";
  {
    HttpClient http(server_->Port());
    http.Send(upgrade + "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
    http.Close();
    expectServing("a truncated handshake");
  }
  // A key that is not 16 bytes in base64 is accepted by the WebSocket layer (101); what
  // matters here is that it is answered and harms nothing.
  {
    HttpClient http(server_->Port());
    auto r = http.Raw(upgrade + "Sec-WebSocket-Key: short\r\n\r\n");
    EXPECT_TRUE(r.status == 101 || r.status == 400 || r.status == 426) << r.status << " " << r.error;
    expectServing("a handshake with a bad key");
  }

  // The well-behaved client still gets the events of a compression.
  HttpClient http(server_->Port());
  ASSERT_EQ(http.Post("/include", json{{"paths", {pics_}}}.dump()).status, 200);
  std::vector<std::string> events;
  while (events.size() < 2) {
    auto m = watcher.Read(std::chrono::seconds(60));
    ASSERT_TRUE(m.has_value()) << "the watching client lost its events";
    events.push_back(json::parse(*m)["event"]);
  }
  EXPECT_EQ(events[0], "COMPRESS_START");
  EXPECT_EQ(events[1], "COMPRESS_SUCCESS");
}

namespace {

// Processes whose command line mentions `text`: the optimisers a killed server left
// running on our files.
int processesMentioning(const std::string& text) {
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(text) != std::string::npos) ++n;
  }
  ::closedir(d);
  return n;
}

struct Original {
  std::string bytes;
  int width, height;
};

// A file is whole when it is the original or a complete picture of the same size.
::testing::AssertionResult wholeImage(const std::string& path, const Original& o) {
  std::string now = t::ReadFile(path);
  if (now == o.bytes) return ::testing::AssertionSuccess() << "original";
  t::Decoded d;
  if (path.ends_with(".png")) d = t::DecodePNG(now);
  if (path.ends_with(".jpg")) d = t::DecodeJPEG(now);
  if (path.ends_with(".gif")) {
    if (t::LooksLikeGIF(now)) return ::testing::AssertionSuccess() << "compressed";
    return ::testing::AssertionFailure() << path << " is neither the original nor a GIF";
  }
  if (!d.ok) return ::testing::AssertionFailure() << path << " is neither the original nor a picture: " << d.error;
  if (d.width != o.width || d.height != o.height)
    return ::testing::AssertionFailure() << path << " is " << d.width << "x" << d.height;
  return ::testing::AssertionSuccess() << "compressed";
}

}  // namespace

TEST_F(Faults, KilledInTheMiddleOfARunLosesNoOriginal) {
  std::map<std::string, Original> originals;
  auto add = [&](const std::string& name, std::string bytes, int w, int h) {
    t::WriteFile(pics_ + "/" + name, bytes);
    originals[pics_ + "/" + name] = {std::move(bytes), w, h};
  };
  // Large enough that each chain runs for a while.
  for (int i = 0; i < 3; ++i)
    add(fmt::format("p{}.png", i), t::MakePNG({.width = 1600, .height = 1200, .seed = uint32_t(i + 1)}), 1600, 1200);
  add("q.png", t::MakePNG({.width = 1200, .height = 900, .colour = t::PngColour::ICC, .seed = 9}), 1200, 900);
  add("j.jpg", t::MakeJPEG({.width = 2400, .height = 1600, .seed = 5}), 2400, 1600);
  add("g.gif", t::MakeGIF(800, 600), 800, 600);

  ASSERT_TRUE(server_->Start()) << server_->Failure();
  {
    HttpClient http(server_->Port());
    ASSERT_EQ(http.Post("/include", json{{"paths", {pics_}}}.dump()).status, 200);
  }
  // Kill it half-way through a PNG chain: the quantiser has replaced the file, the
  // deflate optimiser still works on it, no outcome yet.
  auto midChain = [&] {
    std::string log = server_->Stdout();
    for (auto& [path, o] : originals) {
      if (!path.ends_with(".png") || log.find("compress >>> " + path) != std::string::npos ||
          log.find("compress !!! " + path) != std::string::npos)
        continue;
      std::error_code ec;
      auto size = fs::file_size(path, ec);
      if (!ec && size != o.bytes.size()) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(midChain, std::chrono::seconds(120))) << server_->Stdout();
  server_->Stop();
  // The optimisers it started may still be at work on the files: let them end.
  ASSERT_TRUE(WaitFor([&] { return processesMentioning(pics_) == 0; }, std::chrono::seconds(60)));

  for (auto& [path, o] : originals) EXPECT_TRUE(wholeImage(path, o));
  int backups = 0;
  for (auto& [path, o] : originals) {
    std::string backup = cache_ + "/backup/" + testsupport::CacheName(path);
    if (!fs::exists(backup)) continue;
    ++backups;
    EXPECT_TRUE(t::ReadFile(backup) == o.bytes) << "backup of " << path << " is not the original";
  }
  EXPECT_GT(backups, 0);

  // A new server on the same cache takes the files as they are and ends with every one
  // compressed or original; restore then brings back every original.
  ASSERT_TRUE(server_->Start()) << server_->Failure();
  WsClient ws(server_->Port());
  ASSERT_TRUE(ws.Connected()) << ws.Error();
  HttpClient http(server_->Port(), "127.0.0.1", std::chrono::seconds(60));
  auto inc = http.Post("/include", json{{"paths", {pics_}}}.dump());
  ASSERT_EQ(inc.status, 200);
  json ids = json::array();
  json included = json::parse(inc.body);
  for (const json& f : included["files"]) ids.push_back(f["id"]);
  ASSERT_EQ(ids.size(), originals.size());
  size_t outcomes = 0;
  while (outcomes < originals.size()) {
    auto m = ws.Read(std::chrono::seconds(120));
    ASSERT_TRUE(m.has_value()) << "events stopped after " << outcomes << " outcomes";
    if (json::parse(*m)["event"] != "COMPRESS_START") ++outcomes;
  }
  json answer = json::parse(http.Get("/images").body);
  for (const json& f : answer["files"]) {
    std::string path = f["path"];
    if (f.contains("compressedSize")) {
      EXPECT_EQ(f["compressedSize"].get<std::uintmax_t>(), fs::file_size(path)) << path;
      EXPECT_TRUE(wholeImage(path, originals.at(path)));
    } else {
      EXPECT_TRUE(t::ReadFile(path) == originals.at(path).bytes) << path << " is neither compressed nor original";
    }
  }
  ASSERT_EQ(http.Post("/restore", json{{"ids", ids}}.dump()).status, 200);
  for (auto& [path, o] : originals) {
    std::string now = t::ReadFile(path);
    EXPECT_TRUE(now == o.bytes) << path << " was not restored: " << now.size() << " bytes, the original "
                                << o.bytes.size();
  }
}
