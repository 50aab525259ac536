#pragma once

#include <memory>
#include <vector>

#include <string>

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
// GET /image/:id/:type: the image's "original", "compressed" or "thumbnail" file, sent
// while the image's lock is held; 404 with an empty body when there is no such file.
void Image(http::Context& c);

// The JSON array of the images, each as {"compressedSize" (only while compressed), "id",
// "originalSize", "path"}, keys in that order. Written as text directly, since a listing may
// hold a whole photo library. Reads a consistent copy of each image's state without waiting
// for its lock.
std::string jsonableTaskImages(const std::vector<std::shared_ptr<task::TaskImage>>& images);

}  // namespace web
