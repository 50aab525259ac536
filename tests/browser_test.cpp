// The whole system as the user interface meets it: headless Chromium opens a page of ours
// that listens on the server's WebSocket and shows thumbnails with plain <img> elements,
// while the test includes a folder of generated pictures and checks the events, the image
// list, the thumbnails the browser decoded, the restore and the backups.

#include <unistd.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/util/img/test_images.hpp"
#include "tests/support/cache_name.hpp"
#include "tests/e2e/chromium.hpp"
#include "tests/e2e/page_server.hpp"
#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace fs = std::filesystem;
namespace t = img::testing;
using nlohmann::json;
using testsupport::HttpClient;
using testsupport::ServerProcess;

namespace {

struct Picture {
  std::string name;
  std::string bytes;
  int width, height;
  // The size the browser shows: thumbnails fit 400x400; GIF and BMP files have no
  // thumbnail and the original file comes instead.
  int shownWidth, shownHeight;
  std::string outcome;  // "COMPRESS_SUCCESS" or a failure code
};

// The events the page saw, per image id.
struct Seen {
  int starts = 0;
  std::vector<json> outcomes;
};

std::map<std::string, Seen> eventsById(const std::vector<json>& reports) {
  std::map<std::string, Seen> seen;
  for (const json& r : reports) {
    if (!r.is_object() || r.value("kind", "") != "event") continue;
    json ev = json::parse(r.value("text", ""), nullptr, false);
    if (!ev.is_object() || !ev.contains("id") || !ev["id"].is_string()) continue;
    Seen& s = seen[ev["id"].get<std::string>()];
    if (ev.value("event", "") == "COMPRESS_START") {
      ++s.starts;
    } else {
      s.outcomes.push_back(ev);
    }
  }
  return seen;
}

bool hasReport(const std::vector<json>& reports, const std::string& kind) {
  for (const json& r : reports)
    if (r.is_object() && r.value("kind", "") == kind) return true;
  return false;
}

}  // namespace

TEST(Browser, CompressesAFolderAndShowsEveryThumbnailInARealBrowser) {
  if (::access(e2e::kChromium, X_OK) != 0) GTEST_SKIP() << e2e::kChromium << " is not installed";

  std::string root = t::TempDir("vesk-browser");
  std::string pics = root + "/pics", cache = root + "/cache";
  fs::create_directories(pics);

  // What the real optimisers make of a one-pixel PNG: nothing smaller than the original.
  std::vector<Picture> pictures = {
      {"photo.png", t::MakePNG({.width = 800, .height = 600, .seed = 1}), 800, 600, 400, 300, "COMPRESS_SUCCESS"},
      {"profile-icc.png", t::MakePNG({.width = 640, .height = 480, .colour = t::PngColour::ICC, .seed = 2}), 640,
       480, 400, 300, "COMPRESS_SUCCESS"},
      {"profile-srgb.png",
       t::MakePNG({.width = 500, .height = 500, .alpha = true, .colour = t::PngColour::SRGB, .seed = 3}), 500, 500,
       400, 400, "COMPRESS_SUCCESS"},
      {"photo.jpg", t::MakeJPEG({.width = 1000, .height = 500}), 1000, 500, 400, 200, "COMPRESS_SUCCESS"},
      {"anim.gif", t::MakeGIF(300, 200), 300, 200, 300, 200, "COMPRESS_SUCCESS"},
      {"tiny.png", t::MakePNG({.width = 1, .height = 1, .seed = 4}), 1, 1, 1, 1, "COMPRESS_LARGER"},
      {"bitmap.png", t::MakeBMP(200, 100), 200, 100, 200, 100, "COMPRESS_FAILED"},
  };
  std::map<std::string, const Picture*> byPath;
  for (const Picture& p : pictures) {
    t::WriteFile(pics + "/" + p.name, p.bytes);
    byPath[pics + "/" + p.name] = &p;
  }

  ServerProcess server({"-binDir", VESK_TOOLS_DIR, "-cacheDir", cache});
  ASSERT_TRUE(server.Start()) << server.Failure();
  HttpClient http(server.Port(), "127.0.0.1", std::chrono::seconds(60));

  e2e::PageServer page(t::ReadFile(VESK_E2E_PAGE));
  e2e::Chromium browser(fmt::format("http://127.0.0.1:{}/?port={}", page.Port(), server.Port()), root);
  ASSERT_TRUE(browser.Running());
  ASSERT_TRUE(page.WaitReports([](auto& r) { return hasReport(r, "open"); }, std::chrono::seconds(60)))
      << "the page never opened its WebSocket\n"
      << browser.Log();

  auto inc = http.Post("/include", json{{"paths", {pics}}}.dump());
  ASSERT_EQ(inc.status, 200) << inc.body;
  json files = json::parse(inc.body)["files"];
  ASSERT_EQ(files.size(), pictures.size()) << inc.body;
  std::map<std::string, const Picture*> byId;
  std::map<std::string, std::string> pathById;
  for (const json& f : files) {
    byId[f["id"]] = byPath.at(f["path"]);
    pathById[f["id"]] = f["path"];
  }

  auto allOutcomes = [&](size_t extra) {
    return [&, extra](const std::vector<json>& reports) {
      auto seen = eventsById(reports);
      size_t n = 0;
      for (auto& [id, s] : seen) n += s.outcomes.size();
      return n >= pictures.size() + extra;
    };
  };
  ASSERT_TRUE(page.WaitReports(allOutcomes(0), std::chrono::seconds(180))) << json(page.Reports()).dump();

  // Asking again for an image that is compressed already gives one more start and a
  // failure; once those have come, anything else the first run sent has come too.
  std::string again;
  for (auto& [id, p] : byId)
    if (p->name == "photo.png") again = id;
  ASSERT_EQ(http.Post("/compress", json{{"ids", {again}}}.dump()).status, 200);
  ASSERT_TRUE(page.WaitReports(allOutcomes(1), std::chrono::seconds(60))) << json(page.Reports()).dump();

  std::vector<json> reports = page.Reports();
  EXPECT_FALSE(hasReport(reports, "close")) << "the WebSocket closed";
  for (const json& r : reports) {
    if (r.value("kind", "") != "event") continue;
    EXPECT_FALSE(r.value("binary", true)) << "events come as text frames";
    std::string text = r.value("text", "");
    json ev = json::parse(text, nullptr, false);
    // Compact, keys in byte order: exactly what a JSON writer with sorted keys gives.
    EXPECT_EQ(text, ev.dump()) << text;
  }

  auto seen = eventsById(reports);
  json listed = json::parse(http.Get("/images").body)["files"];
  ASSERT_EQ(listed.size(), pictures.size());
  for (const json& f : listed) {
    std::string id = f["id"], path = f["path"];
    const Picture& p = *byId.at(id);
    const Seen& s = seen[id];
    SCOPED_TRACE(p.name);
    int runs = id == again ? 2 : 1;
    EXPECT_EQ(s.starts, runs);
    ASSERT_EQ(s.outcomes.size(), size_t(runs));
    // The first run's outcome; for the image asked for twice, the other one is the refusal.
    const json refusal = {{"event", "COMPRESS_FAILED"}, {"id", id}, {"error", "COMPRESS_FAILED"}};
    json ev = s.outcomes[0];
    if (runs == 2) {
      if (ev == refusal) {
        ev = s.outcomes[1];
      } else {
        EXPECT_EQ(s.outcomes[1], refusal) << "compressing a compressed image again";
      }
    }
    if (p.outcome == "COMPRESS_SUCCESS") {
      ASSERT_EQ(ev["event"], "COMPRESS_SUCCESS") << ev.dump();
      ASSERT_TRUE(ev["compressedSize"].is_number_integer()) << ev.dump();
      EXPECT_EQ(f["compressedSize"], ev["compressedSize"]);
      EXPECT_EQ(f["compressedSize"].get<std::uintmax_t>(), fs::file_size(path));
      EXPECT_LT(f["compressedSize"].get<long>(), f["originalSize"].get<long>());
      EXPECT_EQ(t::ReadFile(cache + "/backup/" + testsupport::CacheName(path)), p.bytes) << "backup";
    } else {
      EXPECT_EQ(ev.dump(), json({{"event", "COMPRESS_FAILED"}, {"id", id}, {"error", p.outcome}}).dump());
      EXPECT_FALSE(f.contains("compressedSize")) << f.dump();
      EXPECT_EQ(t::ReadFile(path), p.bytes) << "a failed compression leaves the original";
    }
  }
  // A BMP file is refused before anything is copied.
  EXPECT_FALSE(fs::exists(cache + "/backup/" + testsupport::CacheName(pics + "/bitmap.png")));

  // The browser shows every thumbnail. GIF and BMP files have no thumbnail: the server
  // sends the original file, which Chromium decodes by its content (also the BMP named
  // .png and sent as image/png), so the page shows them at full size.
  json ids = json::array();
  for (auto& [id, p] : byId) ids.push_back(id);
  page.SetTodo(json{{"thumbs", ids}}.dump());
  ASSERT_TRUE(page.WaitReports([](auto& r) { return hasReport(r, "thumbs"); }, std::chrono::seconds(60)));
  for (const json& r : page.Reports()) {
    if (r.value("kind", "") != "thumbs") continue;
    ASSERT_EQ(r["items"].size(), pictures.size());
    for (const json& item : r["items"]) {
      const Picture& p = *byId.at(item["id"]);
      SCOPED_TRACE(p.name);
      EXPECT_TRUE(item["ok"].get<bool>()) << item.dump();
      EXPECT_GT(item["naturalWidth"].get<int>(), 0);
      EXPECT_EQ(item["naturalWidth"], p.shownWidth);
      EXPECT_EQ(item["naturalHeight"], p.shownHeight);
    }
  }

  // Restore brings back every original, byte for byte, and the backups still hold them.
  auto res = http.Post("/restore", json{{"ids", ids}}.dump());
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(json::parse(res.body), json({{"success", true}}));
  json answer = json::parse(http.Get("/images").body);
  for (const json& f : answer["files"]) {
    const Picture& p = *byPath.at(f["path"]);
    SCOPED_TRACE(p.name);
    EXPECT_FALSE(f.contains("compressedSize")) << f.dump();
    EXPECT_EQ(t::ReadFile(f["path"]), p.bytes);
    std::string backup = cache + "/backup/" + testsupport::CacheName(f["path"]);
    if (p.name != "bitmap.png") {
      EXPECT_EQ(t::ReadFile(backup), p.bytes);
    }
  }
  fs::remove_all(root);
}
