// The WebSocket event channel of the real server, with the real optimisers.
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/util/img/test_images.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"
#include "tests/support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::HttpClient;
using testsupport::ServerProcess;
using testsupport::WsClient;

// Each test gets a fresh server whose cache directory lives in the fixture's own temp dir, with
// the optimiser tools taken from VESK_TOOLS_DIR.
class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "pics");
    server_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"-binDir", VESK_TOOLS_DIR, "-cacheDir", dir_ / "cache"});
    // A failed start aborts the test here, with the server's reason in the message.
    ASSERT_TRUE(server_->Start()) << server_->Failure();
  }

  // Writes a few images of every kind and registers the folder; returns id -> path.
  std::map<std::string, std::string> includePictures() {
    namespace t = img::testing;
    std::string pics = dir_ / "pics";
    t::PngOptions png;
    png.width = 96, png.height = 64, png.seed = 3;
    testsupport::WriteFile(pics + "/a.png", t::MakePNG(png));
    t::JpegOptions jpeg;
    jpeg.width = 120, jpeg.height = 90, jpeg.seed = 4;
    testsupport::WriteFile(pics + "/b.jpg", t::MakeJPEG(jpeg));
    testsupport::WriteFile(pics + "/c.gif", t::MakeGIF(40, 30, 5));
    // The fourth image is a small PNG with alpha; distinct seeds give each file different pixel
    // data.
    png.width = 32, png.height = 32, png.alpha = true, png.seed = 6;
    testsupport::WriteFile(pics + "/d.png", t::MakePNG(png));
    HttpClient c(server_->Port());
    // The body is {"paths":[pics]}; the reply's "files" array carries an id and path per
    // registered image, which become the returned map.
    auto r = c.Post("/include", json({{"paths", {pics}}}).dump());
    EXPECT_EQ(r.status, 200) << r.error;
    std::map<std::string, std::string> ids;
    json body = json::parse(r.body);
    for (const auto& f : body["files"]) ids[f["id"].get<std::string>()] = f["path"].get<std::string>();
    EXPECT_EQ(ids.size(), 4u) << r.body << "\n" << server_->Stdout();
    return ids;
  }

  // Reads events until every id has an outcome; the raw texts in arrival order.
  static std::vector<std::string> readOutcomes(WsClient& c, const std::map<std::string, std::string>& ids) {
    std::vector<std::string> texts;
    std::set<std::string> done;
    // Only non-start events count as outcomes; the 60 s read timeout breaks the loop instead of
    // letting it hang when an outcome never comes.
    while (done.size() < ids.size()) {
      auto m = c.Read(60s);
      if (!m) {
        ADD_FAILURE() << "no event; " << c.Error();
        break;
      }
      texts.push_back(*m);
      json e = json::parse(*m);
      if (e["event"] != "COMPRESS_START") done.insert(e["id"].get<std::string>());
    }
    return texts;
  }

  // The log lines holding `needle`, in order.
  std::vector<std::string> logLines(const std::string& needle) {
    std::vector<std::string> out;
    std::istringstream in(server_->Stdout());
    for (std::string l; std::getline(in, l);) {
      if (l.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

  testsupport::TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(Events, EveryImageStartsThenEndsOnceForEveryClient) {
  WsClient a(server_->Port()), b(server_->Port()), stalled(server_->Port());
  ASSERT_TRUE(a.Connected()) << a.Error();
  ASSERT_TRUE(b.Connected()) << b.Error();
  ASSERT_TRUE(stalled.Connected()) << stalled.Error();  // never reads
  // Waiting for the server's "+++ addr" line for the silent client ensures it is registered before
  // any image is included, so it is part of every broadcast.
  ASSERT_TRUE(server_->WaitForLog(std::regex("\\+\\+\\+ 127\\.0\\.0\\.1:" + std::to_string(stalled.LocalPort()) + "$")));
  auto ids = includePictures();

  std::vector<std::string> seenA = readOutcomes(a, ids);
  // b is read only after a has all its outcomes; its events must have queued meanwhile.
  std::vector<std::string> seenB = readOutcomes(b, ids);
  EXPECT_EQ(seenA, seenB);  // one broadcast order for everyone

  std::map<std::string, std::vector<json>> byId;
  // The patterns pin the exact serialisation: keys in alphabetical order, no spaces, ids as digit
  // strings.
  const std::regex start(R"(^\{"event":"COMPRESS_START","id":"\d+"\}$)");
  const std::regex success(R"(^\{"compressedSize":\d+,"event":"COMPRESS_SUCCESS","id":"\d+"\}$)");
  const std::regex failed(
      R"re(^\{"error":"(COMPRESS_LARGER|COMPRESS_FAILED|COMPRESS_FILE_FAILED)","event":"COMPRESS_FAILED","id":"\d+"\}$)re");
  for (const std::string& text : seenA) {
    EXPECT_TRUE(std::regex_match(text, start) || std::regex_match(text, success) || std::regex_match(text, failed))
        << text;
    json e = json::parse(text);
    byId[e["id"]].push_back(e);
  }
  ASSERT_EQ(byId.size(), ids.size());
  int successes = 0;
  for (const auto& [id, events] : byId) {
    // Each image must have exactly a start followed by one outcome.
    ASSERT_EQ(events.size(), 2u) << id;
    EXPECT_EQ(events[0]["event"], "COMPRESS_START") << id;
    if (events[1]["event"] == "COMPRESS_SUCCESS") {
      ++successes;
      ASSERT_TRUE(events[1]["compressedSize"].is_number_integer());
      std::int64_t size = events[1]["compressedSize"];
      // The reported size must equal the size of the file now at the image's path.
      EXPECT_EQ(size, static_cast<std::int64_t>(std::filesystem::file_size(ids.at(id)))) << id;
      // The server logs each sent success as "~~> map[...]" with its keys in sorted order.
      EXPECT_NE(logLines("~~> map[compressedSize:" + std::to_string(size) + " event:COMPRESS_SUCCESS id:" + id + "]")
                    .size(),
                0u)
          << server_->Stdout();
    } else {
      EXPECT_EQ(events[1]["event"], "COMPRESS_FAILED") << id;
    }
  }
  EXPECT_GT(successes, 0);  // the photo-like test images do shrink
  // Nothing more comes: exactly one outcome per image.
  EXPECT_FALSE(a.Read(300ms));
  EXPECT_TRUE(a.Connected());
  // The client that never read is still a member and never held the others up.
  EXPECT_TRUE(logLines("xxx 127.0.0.1:" + std::to_string(stalled.LocalPort())).empty());
}

TEST_F(Events, ConnectionEndingsAreLoggedInOrder) {
  struct Case {
    const char* name;
    std::function<void(WsClient&)> act;
    std::string readError;
  };
  // Each case names the action and the text the server's failed read logs after "!!! ": "<nil>"
  // for a text message, "EOF" for the two closes.
  const Case cases[] = {
      {"text message", [](WsClient& c) { ASSERT_TRUE(c.SendText("hi")); }, "<nil>"},
      {"close frame", [](WsClient& c) { ASSERT_TRUE(c.Close()); }, "EOF"},
      {"unmasked frame",
       [](WsClient& c) {
         // A FIN text frame of length 2 with the mask bit clear; client frames must be masked, so
         // the server closes with 1002 (protocol error).
         ASSERT_TRUE(c.SendRaw(std::string("\x81\x02hi", 4)));
         EXPECT_FALSE(c.Read(5s));
         EXPECT_EQ(c.CloseCode(), 1002);
       },
       "EOF"},
  };
  for (const auto& k : cases) {
    WsClient c(server_->Port());
    ASSERT_TRUE(c.Connected()) << k.name << ": " << c.Error();
    std::string addr = "127.0.0.1:" + std::to_string(c.LocalPort());
    // Dots are escaped so the address matches literally inside the regex.
    std::string addrRe = std::regex_replace(addr, std::regex(R"(\.)"), R"(\.)");
    ASSERT_TRUE(server_->WaitForLog(std::regex("\\+\\+\\+ " + addrRe + "$"))) << k.name;
    k.act(c);
    ASSERT_TRUE(server_->WaitForLog(std::regex("xxx " + addrRe + "$"))) << k.name << "\n" << server_->Stdout();

    // The read's failure sits between the connect and removal lines of this client.
    std::vector<std::string> lines;
    std::istringstream in(server_->Stdout());
    bool inside = false;
    // Collects WSAPI lines from this client's "+++" line up to its "xxx" line; lines of other
    // connections may fall in between.
    for (std::string l; std::getline(in, l);) {
      if (l.find("+++ " + addr) != std::string::npos) inside = true;
      if (inside && l.find("WSAPI") != std::string::npos) lines.push_back(l);
      if (l.find("xxx " + addr) != std::string::npos) break;
    }
    // At least the connect, read failure and removal lines are expected.
    ASSERT_GE(lines.size(), 3u) << k.name;
    EXPECT_NE(lines.front().find("INFO"), std::string::npos) << lines.front();
    EXPECT_NE(lines.back().find("INFO"), std::string::npos) << lines.back();
    // Among the lines of other connections, this read's line is the one ERROR line here.
    bool found = false;
    for (const std::string& l : lines) {
      if (l.find("!!! " + k.readError) != std::string::npos && l.find(" ERRO ") != std::string::npos) found = true;
    }
    EXPECT_TRUE(found) << k.name << "\n" << server_->Stdout();
  }
}

TEST_F(Events, PingingClientStaysAndGetsLaterEvents) {
  WsClient c(server_->Port());
  ASSERT_TRUE(c.Connected()) << c.Error();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Ping());
  // Read(20ms) pumps the I/O so incoming pongs get counted; the pending read it leaves is reused
  // by readOutcomes.
  EXPECT_TRUE(testsupport::WaitFor([&] { return !c.Read(20ms) && c.PongsSeen() == 3; }));
  auto ids = includePictures();
  auto events = readOutcomes(c, ids);
  // Two events per image: a start and one outcome.
  EXPECT_EQ(events.size(), 2 * ids.size());
}

TEST_F(Events, UpgradeWithoutUsableOriginIsForbidden) {
  // nullptr sends no Origin header at all; "null" sends the literal origin string.
  for (const char* origin : {static_cast<const char*>(nullptr), "null"}) {
    HttpClient c(server_->Port());
    std::string req =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (origin) req += std::string("Origin: ") + origin + "\r\n";
    ASSERT_TRUE(c.Send(req + "\r\n"));
    // The expected reply is a bare 403 status line with no headers, after which the server closes
    // the connection.
    EXPECT_EQ(c.ReadUntilClosed(5s), "HTTP/1.1 403 Forbidden\r\n\r\n") << (origin ? origin : "(none)");
  }
  WsClient ok(server_->Port(), {{"Origin", "file://"}});
  EXPECT_TRUE(ok.Connected()) << ok.Error();
}

}  // namespace
