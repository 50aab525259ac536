#include "app/web/task.hpp"

#include "app/http/json.hpp"
#include "app/task/task_manager.hpp"

namespace web {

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

}  // namespace web
