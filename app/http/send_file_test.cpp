// Sending files through the HTTP layer, served for real on a free port.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "app/http/router.hpp"
#include "app/http/server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpClient;
using testsupport::Response;

constexpr std::int64_t kMtime = 1577934245;  // Thu, 02 Jan 2020 03:04:05 GMT
const std::string kMtimeText = "Thu, 02 Jan 2020 03:04:05 GMT";

// Fills n bytes from a Mersenne Twister seeded with `seed`, keeping the low 8 bits of each draw.
// The same seed always gives the same bytes, so a failing comparison is reproducible.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The fixture and the /locked handler share this object through a shared_ptr, so a handler on a
// session thread keeps it alive on its own. `finished` counts the handlers that got past File and
// released the lock.
struct LockedState {
  std::mutex imageLock;  // stands for the image lock a handler holds while sending
  std::atomic<int> finished{0};
};

// Each test gets a fresh temporary directory of fixture files, all stamped with kMtime, and a real
// server on a loopback port that serves them from a background thread. TearDown stops accepting
// and joins that thread.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The content and the extension disagree here. The content-type test expects image/png, which
    // shows the extension is consulted before the bytes.
    put("photo.png", "\xFF\xD8\xFF not really a PNG, the extension decides");
    put("upper.JPG", "x");
    put("b.jpeg", "x");
    put("c.gif", "x");
    // This name has no extension, so the image/png the test expects can only come from these
    // leading bytes.
    put("L3RtcC9hLnBuZw==", std::string("\x89PNG\r\n\x1a\n", 8) + "rest");  // cache-style name
    // These extensionless files likewise get their type from their first bytes, covering both GIF
    // header variants.
    put("jpegdata", "\xFF\xD8\xFF\xE0 rest");
    put("gifdata", "GIF89a rest");
    put("gif87", "GIF87a rest");
    put("unknown.dat", "plain bytes");
    // A zero-length file covers an empty body and the fallback type when there are no bytes to
    // inspect.
    put("empty", "");
    // 3 MiB + 17 = 3145745 bytes. That is 48 full 64 KiB write pieces plus a 49th piece of 17
    // bytes, so the short last piece is exercised too.
    big_ = randomBytes(3 * 1024 * 1024 + 17, 7);
    put("big.bin", big_);
    ::mkdir((dir_ / "folder").c_str(), 0755);
    ::symlink("loop", (dir_ / "loop").c_str());  // opening it fails with ELOOP
    // A file far larger than the socket buffers, without taking disk space.
    int fd = ::open((dir_ / "huge.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A fatal assertion in SetUp ends the setup, and gtest then skips the test body.
    ASSERT_GE(fd, 0);
    // 256 << 20 = 268435456 bytes. ftruncate extends the file with zeros, which is far more than
    // the socket buffers can absorb.
    ASSERT_EQ(::ftruncate(fd, 256 << 20), 0);
    ::close(fd);

    http::Router r;
    std::string dir = dir_.path();
    // The path is joined from the route parameter as-is. GET, POST and HEAD share this lambda, so
    // all three reach the same File call.
    auto send = [dir](http::Context& c) { c.File(dir + "/" + c.Param("name")); };
    r.GET("/file/:name", send);
    r.POST("/file/:name", send);
    r.Handle("HEAD", "/file/:name", send);
    // Appending "/inner" to a regular file's name makes the path run through a non-directory. The
    // test expects 404 for that.
    r.GET("/inside/:name", [dir](http::Context& c) { c.File(dir + "/" + c.Param("name") + "/inner"); });
    // The lambda captures the shared_ptr by value. The lock is held for the whole File call, so a
    // stuck send would block every other /locked request.
    r.GET("/locked/:name", [dir, st = state_](http::Context& c) {
      std::scoped_lock lock(st->imageLock);
      c.File(dir + "/" + c.Param("name"));
      st->finished++;
    });
    http::ServerOptions opts;
    // Kept short so the stalled-reader test finishes quickly. Each 64 KiB piece gets this long to
    // make progress.
    opts.writeTimeout = 300ms;
    // Port 0 lets the system choose a free port, and Port() reads back the one it chose.
    auto [srv, err] = http::Server::Listen("127.0.0.1:0", std::move(r), opts);
    ASSERT_FALSE(err) << err.message();
    server_ = std::move(srv);
    port_ = server_->Port();
    // Serve blocks in the accept loop until Close, so it needs its own thread.
    serving_ = std::thread([this] { server_->Serve(); });
  }

  void TearDown() override {
    // Close only posts the shutdown. join then waits for Serve's run() to return once the accept
    // and backoff work is cancelled; detached session threads may still be running.
    if (server_) server_->Close();
    if (serving_.joinable()) serving_.join();
  }

  void put(const std::string& name, const std::string& bytes) {
    testsupport::WriteFile(dir_ / name, bytes);
    // Both access and modification times are set to kMtime with zero nanoseconds. That makes
    // Last-Modified and the conditional headers compare exactly against kMtimeText.
    struct timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ::utimensat(AT_FDCWD, (dir_ / name).c_str(), times, 0);
  }

  testsupport::TempDir dir_;
  std::string big_;
  std::shared_ptr<LockedState> state_ = std::make_shared<LockedState>();
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  int port_ = 0;
};

TEST_F(FileTest, WholeFileWithTypeDateAndLength) {
  HttpClient c(port_);
  Response r = c.Get("/file/big.bin");
  ASSERT_EQ(r.status, 200) << r.error;
  // Uses EXPECT_TRUE on == instead of EXPECT_EQ, so a mismatch prints only the size rather than
  // megabytes of bytes.
  EXPECT_TRUE(r.body == big_) << "body differs, " << r.body.size() << " bytes";
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(big_.size()));
  EXPECT_EQ(r.Header("Last-Modified"), kMtimeText);
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  // The connection stays usable after a streamed answer.
  Response head = c.Request("HEAD", "/file/big.bin", "");
  EXPECT_EQ(head.status, 200) << head.error;
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(big_.size()));
  EXPECT_EQ(head.body, "");
  // Checks that an empty file also answers with an empty body on the reused connection.
  EXPECT_EQ(c.Get("/file/empty").body, "");
}

TEST_F(FileTest, ContentTypeFromExtensionElseFromTheFirstBytes) {
  const std::pair<const char*, const char*> cases[] = {
      {"photo.png", "image/png"},       {"upper.JPG", "image/jpeg"},
      {"b.jpeg", "image/jpeg"},         {"c.gif", "image/gif"},
      {"L3RtcC9hLnBuZw==", "image/png"}, {"jpegdata", "image/jpeg"},
      {"gifdata", "image/gif"},         {"gif87", "image/gif"},
      {"unknown.dat", "application/octet-stream"}, {"empty", "application/octet-stream"},
  };
  HttpClient c(port_);
  for (const auto& [name, type] : cases) {
    // The name is escaped so that characters such as '=' reach the :name parameter unchanged.
    Response r = c.Get(std::string("/file/") + http::EscapePath(name));
    ASSERT_EQ(r.status, 200) << name << " " << r.error;
    EXPECT_EQ(r.Header("Content-Type"), type) << name;
    EXPECT_EQ(r.body, testsupport::ReadFile(dir_ / name)) << name;
  }
}

TEST_F(FileTest, ConditionalRequests) {
  struct Case {
    const char* method;
    const char* header;
    std::string value;
    int status;
  };
  // Cases: a later If-Modified-Since date still gives 304, and an unparseable date is ignored.
  // If-None-Match "*" matches the existing file. An entity tag never matches, so If-Match with one
  // fails and If-None-Match with one passes.
  const Case cases[] = {
      {"GET", "If-Modified-Since", kMtimeText, 304},
      {"GET", "If-Modified-Since", "Fri, 03 Jan 2020 00:00:00 GMT", 304},
      {"GET", "If-Modified-Since", "Wed, 01 Jan 2020 00:00:00 GMT", 200},
      {"GET", "If-Modified-Since", "not a date", 200},
      {"POST", "If-Modified-Since", kMtimeText, 200},  // only GET and HEAD
      {"GET", "If-Unmodified-Since", "Wed, 01 Jan 2020 00:00:00 GMT", 412},
      {"GET", "If-Unmodified-Since", kMtimeText, 200},
      {"GET", "If-None-Match", "*", 304},
      {"GET", "If-None-Match", "\"abc\"", 200},
      {"GET", "If-Match", "\"abc\"", 412},
      {"GET", "If-Match", "*", 200},
  };
  HttpClient c(port_);
  for (const auto& k : cases) {
    std::string what = std::string(k.method) + " " + k.header + ": " + k.value;
    Response r = c.Request(k.method, "/file/c.gif", "", {{k.header, k.value}});
    EXPECT_EQ(r.status, k.status) << what << " " << r.error;
    // A 304 must carry neither a body nor a Content-Length.
    if (k.status == 304) {
      EXPECT_EQ(r.body, "") << what;
      EXPECT_FALSE(r.Has("Content-Length")) << what;
    }
  }
}

TEST_F(FileTest, ByteRanges) {
  const std::int64_t n = static_cast<std::int64_t>(big_.size());
  struct Case {
    std::string range;
    int status;
    std::int64_t start, length;  // the expected single range
  };
  // Cases: a suffix longer than the file clamps to the whole file, and an end past the file clamps
  // to the last byte. Whitespace is tolerated. Ranges whose lengths add up past the file size (10
  // + 16 + n) are answered with the whole file and 200.
  const Case cases[] = {
      {"bytes=0-9", 206, 0, 10},
      {"bytes=100-", 206, 100, n - 100},
      {"bytes=-5", 206, n - 5, 5},
      {"bytes=-99999999", 206, 0, n},
      {"bytes=10-99999999", 206, 10, n - 10},
      {"bytes= 3-3 ", 206, 3, 1},
      {"bytes=0-9,5-20,0-", 200, 0, n},  // more than the whole file: sent whole
  };
  HttpClient c(port_);
  for (const auto& k : cases) {
    Response r = c.Get("/file/big.bin", {{"Range", k.range}});
    ASSERT_EQ(r.status, k.status) << k.range << " " << r.error;
    EXPECT_TRUE(r.body == big_.substr(static_cast<size_t>(k.start), static_cast<size_t>(k.length))) << k.range;
    if (k.status == 206) {
      EXPECT_EQ(r.Header("Content-Range"), fmt::format("bytes {}-{}/{}", k.start, k.start + k.length - 1, n))
          << k.range;
    }
  }
  // These are malformed: end before start, a unit other than bytes, a non-numeric start, no dash,
  // and a doubled dash. Each is expected to get 416 with a fixed body.
  for (const char* bad : {"bytes=5-2", "items=0-1", "bytes=x-1", "bytes=1", "bytes=--1"}) {
    Response r = c.Get("/file/big.bin", {{"Range", bad}});
    EXPECT_EQ(r.status, 416) << bad;
    EXPECT_EQ(r.body, "invalid range") << bad;
  }
  for (std::string beyond : {fmt::format("bytes={}-", n), std::string("bytes=-0")}) {
    Response r = c.Get("/file/big.bin", {{"Range", beyond}});
    EXPECT_EQ(r.status, 416) << beyond;
    EXPECT_EQ(r.Header("Content-Range"), fmt::format("bytes */{}", n)) << beyond;
  }
  // If-Range: the file's own date keeps the range, any other date asks for the whole file.
  EXPECT_EQ(c.Get("/file/big.bin", {{"Range", "bytes=0-0"}, {"If-Range", kMtimeText}}).status, 206);
  // If-Range with a date other than the file's turns the range request into a plain full 200.
  Response whole = c.Get("/file/big.bin", {{"Range", "bytes=0-0"}, {"If-Range", "Wed, 01 Jan 2020 00:00:00 GMT"}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body.size(), big_.size());
}

TEST_F(FileTest, SeveralRangesAsMultipart) {
  HttpClient c(port_);
  Response r = c.Get("/file/big.bin", {{"Range", "bytes=0-3, 1000-1009,-2"}});
  ASSERT_EQ(r.status, 206) << r.error;
  std::string type = r.Header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  // rfind with position 0 returns 0 only when `type` starts with the prefix.
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  std::string b = type.substr(prefix.size());
  const std::int64_t n = static_cast<std::int64_t>(big_.size());
  std::string want;
  const std::pair<std::int64_t, std::int64_t> parts[] = {{0, 4}, {1000, 10}, {n - 2, 2}};
  bool first = true;
  for (const auto& [start, len] : parts) {
    // Every part after the first is preceded by CRLF, then the boundary line, its Content-Range
    // and Content-Type, and a blank line. For the suffix part the range reads "bytes n-2-n-1/n".
    want += fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: application/octet-stream\r\n\r\n",
                        first ? "" : "\r\n", b, start, start + len - 1, n);
    want += big_.substr(static_cast<size_t>(start), static_cast<size_t>(len));
    first = false;
  }
  want += "\r\n--" + b + "--\r\n";
  EXPECT_TRUE(r.body == want);
  // The Content-Length must equal the assembled body, so the server computes the multipart length
  // before it sends anything.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(want.size()));
}

TEST_F(FileTest, FilesThatCannotBeSent) {
  struct Case {
    const char* name;
    int status;
    const char* body;
  };
  std::vector<Case> cases = {
      {"/file/absent.png", 404, "404 page not found"},
      {"/inside/big.bin", 404, "404 page not found"},  // a file taken for a folder
      {"/file/folder", 404, "404 page not found"},
      {"/file/loop", 500, "500 Internal Server Error"},
  };
  ::chmod((dir_ / "c.gif").c_str(), 0);
  // Mode 0 does not stop a privileged user, so the 403 case is added only when access is really
  // denied.
  if (::access((dir_ / "c.gif").c_str(), R_OK) != 0) {  // permissions do not bind a privileged user
    cases.push_back({"/file/c.gif", 403, "403 Forbidden"});
  }
  HttpClient c(port_);
  for (const auto& k : cases) {
    Response r = c.Get(k.name);
    EXPECT_EQ(r.status, k.status) << k.name << " " << r.error;
    EXPECT_EQ(r.body, k.body) << k.name;
    // Error answers carry plain text regardless of the requested file's extension.
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8") << k.name;
  }
  // Checks that the error answers left this keep-alive connection usable.
  EXPECT_EQ(c.Get("/file/b.jpeg").status, 200);  // same connection
}

TEST_F(FileTest, AReaderThatStopsCannotHoldTheHandler) {
  HttpClient stalled(port_);
  // The request is written by hand and the response is never read, so the server's writes
  // eventually block.
  ASSERT_TRUE(stalled.Send("GET /locked/huge.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The stalled client never reads: once the socket buffers are full the write makes no
  // progress, times out, and the handler returns with the lock released.
  EXPECT_TRUE(testsupport::WaitFor([&] { return state_->finished.load() == 1; }, 20s));
  HttpClient other(port_);
  // This handler takes the same lock. It can only succeed because the stalled handler returned and
  // released it.
  Response r = other.Get("/locked/b.jpeg");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(testsupport::WaitFor([&] { return state_->finished.load() == 2; }));
  // Once the write has failed, the server closes the stalled connection.
  EXPECT_TRUE(stalled.WaitClosed(20s));
}

}  // namespace
