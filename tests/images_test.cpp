// The image list endpoints and the background compression, through the real server and the
// real optimisers.

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>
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
using testsupport::ServerProcess;
using testsupport::WaitFor;

namespace {

// Counts the processors in this process's affinity mask (pid 0 means the caller), not every
// processor installed, so the count matches what a run under a restricted CPU set can actually
// use.
int usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  return CPU_COUNT(&set);
}

// Each test gets a fresh temporary root holding an empty pics folder; the cache folder is left for
// the server to create. start must be called before post, images or waitCompressed, since server_
// and http_ stay null until then.
class Images : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = t::TempDir("vesk-images");
    pics_ = root_ + "/pics";
    cache_ = root_ + "/cache";
    fs::create_directories(pics_);
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(root_);
  }

  // Starts the server on the given tool directory (the real one by default).
  void start(const std::string& binDir = VESK_TOOLS_DIR) {
    // A new ServerProcess and a client bound to its port; after a Stop and Start on the same
    // object the port may differ, which is why the restart test makes a new HttpClient itself.
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"-binDir", binDir, "-cacheDir", cache_});
    ASSERT_TRUE(server_->Start()) << server_->Failure();
    http_ = std::make_unique<HttpClient>(server_->Port());
  }

  // The status is only checked with EXPECT, so parsing still runs on a failed answer; json::parse
  // throws on a body that is not JSON, such as an empty one.
  json post(const std::string& route, const json& body) {
    auto r = http_->Post(route, body.dump());
    EXPECT_EQ(r.status, 200) << route << " " << r.body;
    return json::parse(r.body);
  }
  // Sends a new GET /images on every call, so each use sees the current list.
  json images() { return json::parse(http_->Get("/images").body)["files"]; }

  std::string write(const std::string& name, const std::string& bytes) {
    std::string p = pics_ + "/" + name;
    // Names with folders, such as "sub/c.gif", need their parent made first.
    fs::create_directories(fs::path(p).parent_path());
    t::WriteFile(p, bytes);
    return p;
  }

  // Waits until every listed image with these paths shows "compressedSize".
  bool waitCompressed(const std::vector<std::string>& paths, std::chrono::seconds within = std::chrono::seconds(60)) {
    // Polls the list until the number of listed entries that have compressedSize and whose path is
    // one of paths equals paths.size(); with paths {a, b} and only a compressed, done is 1 and
    // polling goes on until within passes.
    return WaitFor(
        [&] {
          json files = images();
          size_t done = 0;
          for (auto& f : files)
            if (f.contains("compressedSize") && std::find(paths.begin(), paths.end(), f["path"]) != paths.end()) ++done;
          return done == paths.size();
        },
        within);
  }

  // Where the server is expected to keep the original of path once it compresses it.
  std::string backupOf(const std::string& path) const { return cache_ + "/backup/" + testsupport::CacheName(path); }

  std::string root_, pics_, cache_;
  std::unique_ptr<ServerProcess> server_;
  std::unique_ptr<HttpClient> http_;
};

TEST_F(Images, IncludeListsNewImagesInPathOrderAndCompressesThemInTheBackground) {
  std::map<std::string, std::string> originals;
  originals[write("b.png", t::MakePNG({.width = 200, .height = 150, .seed = 2}))] = "";
  originals[write("a.jpg", t::MakeJPEG({.width = 240, .height = 180}))] = "";
  originals[write("sub/c.gif", t::MakeGIF(120, 90))] = "";
  write("notes.txt", "not an image");
  // The map was filled with empty strings first; the bytes are read back only after every file is
  // written.
  for (auto& [p, bytes] : originals) bytes = t::ReadFile(p);
  start();

  // Including the folder yields the three pictures in path order, a.jpg, b.png, sub/c.gif, even
  // though b.png was written first; notes.txt is left out.
  json files = post("/include", {{"paths", {pics_}}})["files"];
  ASSERT_EQ(files.size(), 3u);
  std::vector<std::string> want = {pics_ + "/a.jpg", pics_ + "/b.png", pics_ + "/sub/c.gif"};
  long lastId = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i]["path"], want[i]);
    ASSERT_TRUE(files[i]["id"].is_string());
    // Identifiers are JSON strings holding numbers that grow from one file to the next.
    long id = std::stol(files[i]["id"].get<std::string>());
    EXPECT_GT(id, lastId);
    lastId = id;
    EXPECT_EQ(files[i]["originalSize"], originals[want[i]].size());
    EXPECT_FALSE(files[i].contains("compressedSize"));
  }
  // Paths that are already included are not listed a second time.
  EXPECT_EQ(post("/include", {{"paths", {pics_}}})["files"], json::array());

  ASSERT_TRUE(waitCompressed(want)) << images().dump();
  for (auto& f : images()) {
    std::string p = f["path"];
    EXPECT_EQ(f["compressedSize"], fs::file_size(p)) << p;
    EXPECT_LT(f["compressedSize"].get<long>(), f["originalSize"].get<long>()) << p;
    // The backup must be byte for byte the file as it was before compression.
    EXPECT_EQ(t::ReadFile(backupOf(p)), originals[p]) << "backup of " << p;
  }
  // Two listings in a row must serialise the same, so the list order does not change between
  // requests.
  EXPECT_EQ(json::parse(http_->Get("/images").body).dump(),
            json::parse(http_->Get("/images").body).dump());  // stable order
}

TEST_F(Images, PathsAreWrittenWithTheJSONEscapes) {
  write("a<&>.png", t::MakePNG({.width = 32, .height = 32}));
  write("b\xff.png", t::MakePNG({.width = 32, .height = 32}));  // not UTF-8, as file names may be
  start();
  auto r = http_->Post("/include", json({{"paths", {pics_}}}).dump());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(r.body.find("/a\\u003c\\u0026\\u003e.png\""), std::string::npos) << r.body;
  // The byte 0xff is not valid UTF-8 and must come out as U+FFFD, whose UTF-8 bytes are EF BF BD.
  EXPECT_NE(r.body.find("/b\xef\xbf\xbd.png\""), std::string::npos) << r.body;
  EXPECT_EQ(r.body.back(), '\n');
  json files = json::parse(r.body)["files"];
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0]["path"], pics_ + "/a<&>.png");
  // Keys in ascending byte order.
  EXPECT_EQ(r.body.find("{\"id\":"), r.body.find('{', 1)) << r.body;
  EXPECT_LT(r.body.find("\"originalSize\""), r.body.find("\"path\""));
}

TEST_F(Images, RemovedWaitingImageIsNeverCompressed) {
  // More images than can run at once, so the last ones wait in the queue.
  int n = usableProcessors() + 6;
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i)
    paths.push_back(write(fmt::format("img{:02}.png", i), t::MakePNG({.width = 900, .height = 700, .seed = uint32_t(i + 1)})));
  std::string last = paths.back();
  std::string lastBytes = t::ReadFile(last);
  start();

  json files = post("/include", {{"paths", {pics_}}})["files"];
  ASSERT_EQ(files.size(), size_t(n));
  // An unknown identifier is ignored and the answer is still success.
  EXPECT_EQ(post("/remove", {{"ids", {files.back()["id"], "no-such-id"}}}), json({{"success", true}}));

  paths.pop_back();
  ASSERT_TRUE(waitCompressed(paths, std::chrono::seconds(120))) << images().dump();
  for (auto& f : images()) EXPECT_NE(f["path"], last);
  EXPECT_EQ(images().size(), paths.size());
  EXPECT_EQ(t::ReadFile(last), lastBytes);
  EXPECT_FALSE(fs::exists(backupOf(last)));
  // The absence of a "compress ... " log line for the removed file shows its compression never
  // began.
  EXPECT_EQ(server_->Stdout().find("compress ... " + last), std::string::npos);
}

TEST_F(Images, BareFileNameIsIncludedAndFoundByItsPath) {
  write("solo.png", t::MakePNG({.width = 64, .height = 48}));
  std::string before = fs::current_path();
  // The process working directory is changed only around start, so the child resolves "solo.png"
  // inside pics_ while the test goes back to its own directory at once.
  fs::current_path(pics_);  // the server inherits this working directory
  start();
  fs::current_path(before);

  json files = post("/include", {{"paths", {"solo.png"}}})["files"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["path"], "solo.png");
  ASSERT_TRUE(waitCompressed({"solo.png"}));
  // The optimisers ran on the right file although they run in their own folder.
  EXPECT_EQ(images()[0]["compressedSize"], fs::file_size(pics_ + "/solo.png"));

  // The upper-case key "IDS" is accepted, and the relative path serves as the identifier.
  post("/remove", {{"IDS", {"solo.png"}}});  // key case does not matter; a path names the image
  EXPECT_EQ(images(), json::array());
}

TEST_F(Images, BadBodiesAnswer500AndChangeNothing) {
  write("a.png", t::MakePNG({}));
  start();
  struct Case {
    std::string route, body;
  };
  // Each body is malformed: empty, cut short, an array at the top level, numbers where paths
  // belong, a string instead of a list, and numeric ids for remove.
  const Case cases[] = {
      {"/include", ""},
      {"/include", "{"},
      {"/include", "[\"" + pics_ + "\"]"},
      {"/include", "{\"paths\": [1, 2]}"},
      {"/include", "{\"paths\": \"" + pics_ + "\"}"},
      {"/remove", "{\"ids\": [1]}"},
  };
  for (const Case& c : cases) {
    auto r = http_->Post(c.route, c.body);
    EXPECT_EQ(r.status, 500) << c.body;
    EXPECT_EQ(r.body, "") << c.body;
  }
  EXPECT_EQ(images(), json::array());
  // Empty, missing and null lists are fine; trailing bytes after the first value are ignored.
  for (const char* body : {"{\"paths\": []}", "{}", "{\"paths\": null}", "{\"other\": 1} trailing"}) {
    auto r = http_->Post("/include", body);
    EXPECT_EQ(r.status, 200) << body;
    EXPECT_EQ(r.body, "{\"files\":[]}\n") << body;
  }
  // A capitalised "Paths" key is read like "paths", and bytes after the JSON value are ignored.
  auto r = http_->Post("/include", "{\"Paths\": [\"" + pics_ + "\"]} trailing");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["files"].size(), 1u);
}

// A tool directory whose optimisers count their runs and then run the real programs.
std::string countingTools(const std::string& dir, const std::string& counter) {
  fs::create_directories(dir);
  // Each wrapper appends its own name to the counter file and then execs the real tool with the
  // same arguments, so lines(counter) equals the number of optimiser runs.
  for (const char* name : {"advpng", "advdef", "pngquant-mod", "cjpeg-mod", "gifsicle"}) {
    std::string p = dir + "/" + name;
    std::ofstream(p) << "#!/bin/sh\necho " << name << " >> '" << counter << "'\nexec '" << VESK_TOOLS_DIR << "/"
                     << name << "' \"$@\"\n";
    fs::permissions(p, fs::perms::all);
  }
  return dir;
}

size_t lines(const std::string& path) {
  std::ifstream in(path);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

TEST_F(Images, OriginalSurvivesRemoveIncludeAndRestart) {
  std::string counter = root_ + "/runs.txt";
  std::string tools = countingTools(root_ + "/tools", counter);
  std::string a = write("a.png", t::MakePNG({.width = 300, .height = 200, .seed = 7}));
  std::string b = write("b.jpg", t::MakeJPEG({.width = 300, .height = 200}));
  std::string origA = t::ReadFile(a), origB = t::ReadFile(b);
  start(tools);
  post("/include", {{"paths", {pics_}}});
  ASSERT_TRUE(waitCompressed({a, b}));
  // The number of runs after the first compression; neither a later include nor a restart may
  // raise it.
  size_t runs = lines(counter);
  std::string compressedA = t::ReadFile(a);

  // Remove and include again in the same process: compressed at once, no tool runs again.
  json ids = json::array();
  for (auto& f : images()) ids.push_back(f["id"]);
  post("/remove", {{"ids", ids}});
  post("/include", {{"paths", {pics_}}});
  ASSERT_TRUE(waitCompressed({a, b}));
  // Including the same unchanged files again must not start any tool; the compressed file stays as
  // it was.
  EXPECT_EQ(lines(counter), runs);
  EXPECT_EQ(t::ReadFile(a), compressedA);
  EXPECT_EQ(t::ReadFile(backupOf(a)), origA);

  // The same after a restart.
  server_->Stop();
  ASSERT_TRUE(server_->Start()) << server_->Failure();
  http_ = std::make_unique<HttpClient>(server_->Port());
  // A fresh process starts with an empty list, while the backups remain in the cache folder.
  EXPECT_EQ(images(), json::array());
  post("/include", {{"paths", {pics_}}});
  ASSERT_TRUE(waitCompressed({a, b}));
  EXPECT_EQ(lines(counter), runs);
  EXPECT_EQ(t::ReadFile(backupOf(a)), origA);
  EXPECT_EQ(t::ReadFile(backupOf(b)), origB);

  // Restore brings back the true originals.
  ids = json::array();
  for (auto& f : images()) ids.push_back(f["id"]);
  EXPECT_EQ(post("/restore", {{"ids", ids}}), json({{"success", true}}));
  EXPECT_EQ(t::ReadFile(a), origA);
  EXPECT_EQ(t::ReadFile(b), origB);
  for (auto& f : images()) EXPECT_FALSE(f.contains("compressedSize")) << f.dump();
}

TEST_F(Images, FileChangedByTheUserIsANewOriginal) {
  std::string a = write("a.png", t::MakePNG({.width = 300, .height = 200, .seed = 7}));
  start();
  post("/include", {{"paths", {pics_}}});
  ASSERT_TRUE(waitCompressed({a}));
  // Removing by path, then rewriting the file, makes the file differ in content and size from what
  // was compressed.
  post("/remove", {{"ids", {a}}});

  std::string edited = t::MakePNG({.width = 320, .height = 240, .seed = 99});
  t::WriteFile(a, edited);
  json files = post("/include", {{"paths", {pics_}}})["files"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["originalSize"], edited.size());
  ASSERT_TRUE(waitCompressed({a}));
  // The backup must now hold the edited bytes rather than the first original.
  EXPECT_EQ(t::ReadFile(backupOf(a)), edited);
  EXPECT_LT(fs::file_size(a), edited.size());
}

}  // namespace
