// The image action and image file endpoints (/compress, /restore, /image/:id/:type) through
// the real server, the real optimisers and real image files.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/util/img/test_images.hpp"
#include "tests/support/cache_name.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace fs = std::filesystem;
namespace t = img::testing;
using nlohmann::json;
using testsupport::HttpClient;
using testsupport::Response;
using testsupport::ServerProcess;
using testsupport::WaitFor;

namespace {

// A PNG of a few hundred bytes whose header claims 100000 x 100000 RGBA pixels.
std::string pngBomb() {
  std::string png = t::MakePNG({.width = 8, .height = 8});
  // IHDR data starts at byte 16: width and height, big-endian. Its CRC (bytes 29..32)
  // must match, or the decoder stops at the CRC instead of the size.
  const unsigned side = 100000;
  for (int k = 0; k < 2; ++k)
    for (int b = 0; b < 4; ++b) png[16 + 4 * k + b] = char((side >> (24 - 8 * b)) & 0xff);
  unsigned crc = 0xffffffffu;
  for (int i = 12; i < 29; ++i) {
    crc ^= (unsigned char)png[i];
    for (int j = 0; j < 8; ++j) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  crc ^= 0xffffffffu;
  for (int b = 0; b < 4; ++b) png[29 + b] = char((crc >> (24 - 8 * b)) & 0xff);
  return png;
}

class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t::TempDir("vesk-image-files");
    pics_ = root_ + "/pics";
    cache_ = root_ + "/cache";
    fake_ = root_ + "/tools";
    fs::create_directories(pics_);
    fs::create_directories(fake_);
  }
  void TearDown() override {
    http_.reset();
    server_.reset();
    fs::remove_all(root_);
  }

  void start(const std::string& binDir = VESK_TOOLS_DIR) {
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"-binDir", binDir, "-cacheDir", cache_});
    ASSERT_TRUE(server_->Start()) << server_->Failure();
    http_ = std::make_unique<HttpClient>(server_->Port());
  }

  std::string write(const std::string& name, const std::string& bytes) {
    std::string p = pics_ + "/" + name;
    t::WriteFile(p, bytes);
    return p;
  }
  json post(const std::string& route, const json& body) {
    Response r = http_->Post(route, body.dump());
    EXPECT_EQ(r.status, 200) << route << " " << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Includes the files and answers their identifiers, in path order.
  std::vector<std::string> include(const std::vector<std::string>& paths) {
    std::vector<std::string> ids;
    json answer = post("/include", {{"paths", paths}});
    for (auto& f : answer["files"]) ids.push_back(f["id"]);
    EXPECT_EQ(ids.size(), paths.size());
    return ids;
  }
  json listed(const std::string& id) {
    json all = json::parse(http_->Get("/images").body, nullptr, false);
    for (auto& f : all["files"])
      if (f["id"] == id) return f;
    return nullptr;
  }
  bool waitCompressed(const std::string& id) {
    return WaitFor([&] { return listed(id).contains("compressedSize"); }, std::chrono::seconds(60));
  }
  Response image(const std::string& id, const std::string& type, const testsupport::HeaderList& h = {}) {
    return http_->Get("/image/" + id + "/" + type, h);
  }
  std::string thumbFileOf(const std::string& path) { return cache_ + "/thumbnail/" + testsupport::CacheName(path); }

  // The fake tool directory: only cjpeg-mod, which fails at once while the file "fail" is
  // there; otherwise it says it has started, waits until the test lets it go, and answers
  // with a much smaller JPEG of another shape. The other formats' tools are missing, so
  // their compressions fail at once and leave the files alone.
  std::string fakeTools() {
    t::WriteFile(fake_ + "/small.jpg", t::MakeJPEG({.width = 16, .height = 16, .quality = 40}));
    t::WriteFile(fake_ + "/fail", "");
    t::WriteFile(fake_ + "/cjpeg-mod", "#!/bin/sh\n[ -e '" + fake_ + "/fail' ] && exit 1\ntouch '" + fake_ +
                                           "/started'\nwhile [ ! -e '" + fake_ + "/go' ]; do sleep 0.02; done\ncat '" +
                                           fake_ + "/small.jpg'\n");
    ::chmod((fake_ + "/cjpeg-mod").c_str(), 0755);
    return fake_;
  }
  void holdTool() { fs::remove(fake_ + "/fail"); }
  void letToolGo() { t::WriteFile(fake_ + "/go", ""); }
  std::string smallJPEG() { return t::ReadFile(fake_ + "/small.jpg"); }

  // True once the server's log has a WARNING line of the logger "web" that starts with
  // `text`.
  bool loggedWarning(const std::string& text) {
    return WaitFor([&] {
      std::string out = server_->Stdout();
      std::size_t at = out.find("web \u25b6 " + text);
      if (at == std::string::npos) return false;
      std::size_t nl = out.rfind('\n', at);
      std::size_t lineStart = nl == std::string::npos ? 0 : nl + 1;
      std::size_t warn = out.find("| WARN ", lineStart);
      return warn != std::string::npos && warn < at;
    });
  }

  std::string root_, pics_, cache_, fake_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<HttpClient> http_;
};

TEST_F(ImageFiles, ThumbnailsFitTheBoxAndKeepPicturesThatFit) {
  struct Case {
    std::string name;
    int w, h, wantW, wantH;
  } cases[] = {
      {"a.png", 1000, 999, 400, 399}, {"b.png", 1000, 1, 400, 1},  {"c.jpg", 401, 401, 400, 400},
      {"d.png", 400, 400, 400, 400},  {"e.jpg", 400, 10, 400, 10}, {"f.png", 1, 1, 1, 1},
      {"g.jpg", 300, 1200, 100, 400},
  };
  std::vector<std::string> paths;
  for (auto& c : cases) {
    bool png = c.name.ends_with(".png");
    paths.push_back(write(c.name, png ? t::MakePNG({.width = c.w, .height = c.h})
                                      : t::MakeJPEG({.width = c.w, .height = c.h})));
  }
  start(fakeTools());  // compressions wait; the files stay as they are
  auto ids = include(paths);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Response r = image(ids[i], "thumbnail");
    ASSERT_EQ(r.status, 200);
    t::Decoded d = t::DecodePNG(r.body);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, cases[i].wantW);
    EXPECT_EQ(d.height, cases[i].wantH);
    EXPECT_EQ(r.Header("Content-Type"), "image/png");
  }
}

TEST_F(ImageFiles, ThumbnailIsMadeOnceFromTheOriginalAndServedFromTheCache) {
  // A PNG under a JPEG name renders as a PNG.
  std::string p = write("really-a-png.jpg", t::MakePNG({.width = 800, .height = 1000}));
  std::string before = t::ReadFile(p);
  start(fakeTools());
  std::string id = include({p})[0];

  Response first = image(id, "thumbnail");
  ASSERT_EQ(first.status, 200);
  t::Decoded d = t::DecodePNG(first.body);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.width, 320);
  EXPECT_EQ(d.height, 400);
  ASSERT_TRUE(fs::exists(thumbFileOf(p)));
  EXPECT_TRUE(t::ReadFile(thumbFileOf(p)) == first.body);
  Response second = image(id, "thumbnail");
  EXPECT_EQ(second.status, 200);
  EXPECT_TRUE(second.body == first.body);
}

TEST_F(ImageFiles, ACompressedImagesFilesAndThumbnail) {
  std::string p = write("photo.jpg", t::MakeJPEG({.width = 1000, .height = 500}));
  const std::string before = t::ReadFile(p);
  start(fakeTools());
  std::string id = include({p})[0];

  // Before (its first compression fails): the original is the user's file; there is no
  // compressed file.
  Response orig = image(id, "original");
  EXPECT_EQ(orig.status, 200);
  EXPECT_TRUE(orig.body == before);
  Response none = image(id, "compressed");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "");

  holdTool();
  letToolGo();
  EXPECT_EQ(post("/compress", {{"ids", {id}}}), json({{"ack", true}}));
  ASSERT_TRUE(waitCompressed(id));
  ASSERT_TRUE(t::ReadFile(p) == smallJPEG());

  // After: the original is the backup, byte for byte the file before; the compressed file
  // is the one at the user's path; the thumbnail still shows the original picture.
  Response after = image(id, "original");
  EXPECT_EQ(after.status, 200);
  EXPECT_TRUE(after.body == before);
  Response comp = image(id, "compressed");
  EXPECT_EQ(comp.status, 200);
  EXPECT_TRUE(comp.body == smallJPEG());
  Response thumb = image(id, "thumbnail");
  ASSERT_EQ(thumb.status, 200);
  t::Decoded d = t::DecodePNG(thumb.body);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.width, 400);
  EXPECT_EQ(d.height, 200);
}

TEST_F(ImageFiles, UnknownImagesAndTypesAre404WithAnEmptyBody) {
  std::string p = write("a.png", t::MakePNG({.width = 20, .height = 20}));
  start(fakeTools());
  std::string id = include({p})[0];
  struct Case {
    std::string id, type;
  } cases[] = {
      {id, "Original"}, {id, "thumb"}, {id, "THUMBNAIL"}, {id, "compressed"},
      {"999", "original"}, {"999", "thumbnail"}, {"999", "compressed"}, {"nope.png", "original"},
  };
  for (auto& c : cases) {
    Response r = image(c.id, c.type);
    EXPECT_EQ(r.status, 404) << c.id << "/" << c.type;
    EXPECT_EQ(r.body, "") << c.id << "/" << c.type;
  }
  EXPECT_EQ(image(id, "original").status, 200);
}

// Pictures that cannot be rendered: the original is sent instead and a warning logged.
TEST_F(ImageFiles, ThumbnailFallsBackToTheOriginalWithAWarning) {
  std::vector<std::string> paths = {
      write("anim.gif", t::MakeGIF(60, 40)),
      write("bomb.png", pngBomb()),
      write("text.png", "this is not a picture\n"),
      write("truncated.jpg", t::MakeJPEG({.width = 300, .height = 200}).substr(0, 400)),
  };
  start(fakeTools());
  auto ids = include(paths);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    Response r = image(ids[i], "thumbnail");
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == t::ReadFile(paths[i]));
    EXPECT_TRUE(loggedWarning(paths[i] + " ")) << server_->Stdout();
    EXPECT_FALSE(fs::exists(thumbFileOf(paths[i])));
  }
  EXPECT_NE(server_->Stdout().find(paths[0] + " image: unknown format"), std::string::npos);
  EXPECT_NE(server_->Stdout().find(paths[2] + " image: unknown format"), std::string::npos);
  EXPECT_EQ(http_->Get("/info").status, 200);  // still serving
  EXPECT_TRUE(server_->Running());
}

TEST_F(ImageFiles, RangeAndConditionalRequests) {
  std::string p = write("r.jpg", t::MakeJPEG({.width = 200, .height = 100}));
  const std::string bytes = t::ReadFile(p);
  start(fakeTools());
  std::string id = include({p})[0];

  Response part = image(id, "original", {{"Range", "bytes=10-109"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == bytes.substr(10, 100));

  Response whole = image(id, "original");
  ASSERT_EQ(whole.status, 200);
  std::string modified = whole.Header("Last-Modified");
  ASSERT_FALSE(modified.empty());
  Response again = image(id, "original", {{"If-Modified-Since", modified}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");

  Response thumb = image(id, "thumbnail");
  ASSERT_EQ(thumb.status, 200);
  Response thumbPart = image(id, "thumbnail", {{"Range", "bytes=0-7"}});
  EXPECT_EQ(thumbPart.status, 206);
  EXPECT_TRUE(thumbPart.body == thumb.body.substr(0, 8));
}

// A server started in the image folder, with a file included by its bare name: the name,
// URL-encoded, stands in for the identifier.
TEST_F(ImageFiles, ABareFileNameFindsItsImage) {
  write("my photo.jpg", t::MakeJPEG({.width = 500, .height = 250}));
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(pics_.c_str()), 0);
  start(fakeTools());
  ASSERT_EQ(::chdir(cwd), 0);
  include({"my photo.jpg"});

  Response orig = image("my%20photo.jpg", "original");
  EXPECT_EQ(orig.status, 200);
  EXPECT_TRUE(orig.body == t::ReadFile(pics_ + "/my photo.jpg"));
  Response thumb = image("my%20photo.jpg", "thumbnail");
  ASSERT_EQ(thumb.status, 200);
  t::Decoded d = t::DecodePNG(thumb.body);
  EXPECT_EQ(d.width, 400);
  EXPECT_EQ(d.height, 200);
}

// A request for an image that is being compressed waits for the compression and answers
// with the state after it: "compressed" was 404 before and is the new file after.
TEST_F(ImageFiles, ARequestDuringACompressionIsAnsweredAfterIt) {
  std::string p = write("slow.jpg", t::MakeJPEG({.width = 300, .height = 200}));
  start(fakeTools());
  holdTool();
  std::string id = include({p})[0];
  ASSERT_TRUE(WaitFor([&] { return fs::exists(fake_ + "/started"); }));

  auto pending = std::async(std::launch::async, [&] {
    HttpClient other(server_->Port(), "127.0.0.1", std::chrono::seconds(30));
    return other.Get("/image/" + id + "/compressed");
  });
  // Held up by the running compression; an answer now would be the 404 of before.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  letToolGo();
  Response r = pending.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == smallJPEG());
}

TEST_F(ImageFiles, CompressAndRestoreThroughTheRealOptimisers) {
  std::string p = write("photo.jpg", t::MakeJPEG({.width = 640, .height = 480, .quality = 98}));
  const std::string before = t::ReadFile(p);
  start();
  std::string id = include({p})[0];
  ASSERT_TRUE(waitCompressed(id));
  const std::string compressed = t::ReadFile(p);
  ASSERT_TRUE(compressed.size() < before.size());
  EXPECT_TRUE(t::ReadFile(cache_ + "/backup/" + testsupport::CacheName(p)) == before);

  // Nothing to do for these: the answers come all the same, and nothing changes.
  EXPECT_EQ(post("/compress", {{"ids", json::array()}}), json({{"ack", true}}));
  EXPECT_EQ(post("/restore", {{"ids", {"12345", "/no/such/file.png"}}}), json({{"success", true}}));
  EXPECT_TRUE(t::ReadFile(p) == compressed);
  ASSERT_TRUE(listed(id).contains("compressedSize"));

  EXPECT_EQ(post("/restore", {{"ids", {id}}}), json({{"success", true}}));
  EXPECT_TRUE(t::ReadFile(p) == before);
  json f = listed(id);
  EXPECT_FALSE(f.contains("compressedSize")) << f.dump();
  EXPECT_EQ(image(id, "compressed").status, 404);
  EXPECT_TRUE(image(id, "original").body == before);

  // A compressed GIF gets no thumbnail: its original, the backup copy, is sent instead.
  std::string gif = write("anim.gif", t::MakeGIF(200, 150));
  const std::string gifBefore = t::ReadFile(gif);
  std::string gifId = include({gif})[0];
  ASSERT_TRUE(waitCompressed(gifId));
  ASSERT_TRUE(t::ReadFile(gif) != gifBefore);
  Response r = image(gifId, "thumbnail");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == gifBefore);
  EXPECT_TRUE(loggedWarning(cache_ + "/backup/" + testsupport::CacheName(gif) + " image: unknown format"));

  // Asked again, it is compressed again.
  EXPECT_EQ(post("/compress", {{"ids", {p}}}), json({{"ack", true}}));
  ASSERT_TRUE(waitCompressed(id));
  EXPECT_TRUE(image(id, "original").body == before);
}

}  // namespace
