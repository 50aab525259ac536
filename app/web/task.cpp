#include "app/web/task.hpp"

#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/http/json.hpp"
#include "app/task/task_manager.hpp"

namespace web {

std::string jsonableTaskImages(const std::vector<std::shared_ptr<task::TaskImage>>& images) {
  std::string out = "[";
  out.reserve(images.size() * 96);
  for (size_t i = 0; i < images.size(); ++i) {
    const task::TaskImage& img = *images[i];
    task::TaskImage::State s = img.Snapshot();
    if (i > 0) out += ',';
    out += '{';
    if (s.isCompressed) fmt::format_to(std::back_inserter(out), "\"compressedSize\":{},", s.compressedSize);
    out += "\"id\":";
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
  c.JSONText(200, "{\"files\":" + jsonableTaskImages(images) + "}\n");
}

}  // namespace

void Include(http::Context& c) {
  std::vector<std::string> paths = http::BindStringList(c.Body(), "paths");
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

}  // namespace web
