#include "app/web/task.hpp"

#include <mutex>

#include "app/http/json.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/log.hpp"

namespace web {
namespace {

const logging::Logger log("web");

// An image request that cannot be served: 404 with no body, the reason in the request log.
void notServed(http::Context& c, const char* why) {
  c.Status(404);
  c.AttachError(util::Error(why));
}

}  // namespace

nlohmann::json jsonableTaskImages(const std::vector<std::shared_ptr<task::TaskImage>>& images) {
  nlohmann::json list = nlohmann::json::array();
  list.get_ref<nlohmann::json::array_t&>().reserve(images.size());
  for (const auto& img : images) {
    nlohmann::json obj = {{"id", img->ID}, {"path", img->Path}, {"originalSize", img->OriginalSize}};
    task::TaskImage::State s = img->Snapshot();
    if (s.isCompressed) obj["compressedSize"] = s.compressedSize;
    list.push_back(std::move(obj));
  }
  return list;
}

void Include(http::Context& c) {
  std::vector<std::string> paths = http::BindStringList(c.Body(), "paths");
  auto added = task::Manager().Include(paths);
  c.JSON(200, {{"files", jsonableTaskImages(added)}});
}

void RegisterImages(http::Context& c) {
  c.JSON(200, {{"files", jsonableTaskImages(task::Manager().Images())}});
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
  if (!image) return notServed(c, "image not found");

  // Held until the answer is sent: a running compression or restore of this image ends
  // first, and the file cannot change while it streams.
  std::scoped_lock lock(*image);
  if (type == "original") {
    c.File(image->OriginalImagePath());
  } else if (type == "thumbnail") {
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
    c.File(image->Path);
  } else {
    notServed(c, "unknown image type");
  }
}

}  // namespace web
