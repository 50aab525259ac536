#pragma once

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/context.hpp"
#include "app/task/image_model.hpp"

namespace web {

// POST /include {"paths": [...]}: registers the image files under the paths.
void Include(http::Context& c);
// GET /images: every registered image, in path order.
void RegisterImages(http::Context& c);
// POST /remove {"ids": [...]}: drops images from the registry.
void Remove(http::Context& c);

// POST /compress {"ids": [...]}: queues the images for compression; answers at once.
void Compress(http::Context& c);
// POST /restore {"ids": [...]}: puts the originals back; answers when all are done.
void Restore(http::Context& c);

// The JSON form of each image: "compressedSize" (only while compressed), "id", "originalSize",
// "path". Reads a consistent copy of each image's state without waiting for its lock.
nlohmann::json jsonableTaskImages(const std::vector<std::shared_ptr<task::TaskImage>>& images);

}  // namespace web
