/*
 * HTTP handlers for the image registry. Each binds a string list from the request body, calls the
 * matching task manager operation and answers with JSON. Listings are written by
 * jsonableTaskImages and wrapped in {"files": ...}. Image serves one file of a registered image
 * while holding that image's lock, and answers 404 with the reason attached to the request rather
 * than written in a body.
 */
#include "app/web/task.hpp"

#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/http/json.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/log.hpp"

namespace web {
namespace {

const logging::Logger log("web");

// An image request that cannot be served: 404 with no body, the reason in the request log.
void notServed(http::Context& c, const char* why) {
  // Only the status is set; the attached error reaches the request log, not the client.
  c.Status(404);
  c.AttachError(util::Error(why));
}

}  // namespace

std::string jsonableTaskImages(const std::vector<std::shared_ptr<task::TaskImage>>& images) {
  std::string out = "[";
  // 96 bytes per image is a size guess, so most listings build without reallocating.
  out.reserve(images.size() * 96);
  for (size_t i = 0; i < images.size(); ++i) {
    const task::TaskImage& img = *images[i];
    task::TaskImage::State s = img.Snapshot();
    if (i > 0) out += ',';
    out += '{';
    // compressedSize leads so the keys stay in alphabetical order, and it is written only when the
    // snapshot says the image is compressed.
    if (s.isCompressed) fmt::format_to(std::back_inserter(out), "\"compressedSize\":{},", s.compressedSize);
    out += "\"id\":";
    // ID, OriginalSize and Path are read from the image itself, not from the snapshot.
    http::AppendJSONString(img.ID, out);
    fmt::format_to(std::back_inserter(out), ",\"originalSize\":{},\"path\":", img.OriginalSize);
    http::AppendJSONString(img.Path, out);
    out += '}';
  }
  out += ']';
  return out;
}

namespace {

void answerFiles(http::Context& c, const std::vector<std::shared_ptr<task::TaskImage>>& images) {
  // Wraps the array as {"files":[...]} followed by a line feed.
  c.JSONText(200, "{\"files\":" + jsonableTaskImages(images) + "}\n");
}

}  // namespace

void Include(http::Context& c) {
  std::vector<std::string> paths = http::BindStringList(c.Body(), "paths");
  // The answer lists only the images that this call added.
  auto added = task::Manager().Include(paths);
  answerFiles(c, added);
}

void RegisterImages(http::Context& c) {
  answerFiles(c, task::Manager().Images());
}

void Remove(http::Context& c) {
  std::vector<std::string> ids = http::BindStringList(c.Body(), "ids");
  task::Manager().Remove(ids);
  c.JSON(200, {{"success", true}});
}

void Compress(http::Context& c) {
  std::vector<std::string> ids = http::BindStringList(c.Body(), "ids");
  task::Manager().Compress(ids);
  c.JSON(200, {{"ack", true}});
}

void Restore(http::Context& c) {
  std::vector<std::string> ids = http::BindStringList(c.Body(), "ids");
  task::Manager().Restore(ids);
  c.JSON(200, {{"success", true}});
}

void Image(http::Context& c) {
  const std::string id = c.Param("id");
  const std::string type = c.Param("type");
  std::shared_ptr<task::TaskImage> image = task::Manager().GetImage(id);
  // notServed returns void, so its call can be returned directly.
  if (!image) return notServed(c, "image not found");

  // Held until the answer is sent: a running compression or restore of this image ends
  // first, and the file cannot change while it streams.
  std::scoped_lock lock(*image);
  if (type == "original") {
    c.File(image->OriginalImagePath());
  } else if (type == "thumbnail") {
    // When no thumbnail can be had, the original is served and the error logged as a warning, so
    // this type never ends in 404 once the image exists.
    auto [thumb, err] = image->ThumbnailImagePath();
    if (err) {
      const std::string original = image->OriginalImagePath();
      log.warning("{} {}", original, err);
      c.File(original);
    } else {
      c.File(thumb);
    }
  } else if (type == "compressed") {
    if (!image->IsCompressed()) return notServed(c, "image not compressed");
    // The compressed file is served from the image's own Path.
    c.File(image->Path);
  } else {
    notServed(c, "unknown image type");
  }
}

}  // namespace web
