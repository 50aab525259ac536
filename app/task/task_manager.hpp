#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/task/image_model.hpp"
#include "app/task/queue.hpp"
#include "app/util/error.hpp"

namespace task {

// The failure codes handed to OnCompressFailed.
inline constexpr const char* kCompressLarger = "COMPRESS_LARGER";
inline constexpr const char* kCompressFailed = "COMPRESS_FAILED";
inline constexpr const char* kCompressFileFailed = "COMPRESS_FILE_FAILED";

// Compression slots: a counting semaphore of `capacity` tokens. Take waits while all are
// held; Release waits while none is held (a task may finish before its token is put in).
class Slots {
 public:
  explicit Slots(std::size_t capacity) : capacity_(capacity) {}
  void Take();
  void Release();
  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t held_ = 0;  // guarded by mu_
};

// The registry of images: every registered image by identifier and by path, the waiting
// queue, the compression event hooks and the compression slots.
//
// Lock order: the registry lock first, then either the queue's lock or one image's lock.
// Nothing that holds the queue's or an image's lock takes the registry lock; the scheduler
// and the compression tasks never take it.
class TaskManager {
 public:
  using Image = std::shared_ptr<TaskImage>;
  using ImageHook = std::function<void(const Image&)>;
  using FailedHook = std::function<void(const Image&, const util::Error&)>;

  // `parallel` is the number of compression slots (at most parallel+1 compressions run).
  explicit TaskManager(std::size_t parallel);

  // Registers the image files found under `paths` that are not registered yet, in ascending
  // byte-wise path order, and queues them. Returns the new images in that order.
  std::vector<Image> Include(const std::vector<std::string>& paths);
  std::vector<Image> Images();  // every registered image, ascending path order
  Image GetImage(const std::string& idOrPath);  // identifier first, then path; null if none
  void Remove(const std::vector<std::string>& idsOrPaths);
  // Queues the named images again (already waiting ones keep their place).
  void Compress(const std::vector<std::string>& idsOrPaths);
  // Puts the originals of the named images back and takes them out of the queue.
  void Restore(const std::vector<std::string>& idsOrPaths);

  // The scheduler loop: pops waiting images and compresses each on a task of its own.
  [[noreturn]] void ForeverDoCompress();

  ImageQueue& waitingQueue() { return waitingQueue_; }
  Slots& parallelSlots() { return parallelChan_; }

  // Installed once during start-up, before any request; read without a lock afterwards.
  ImageHook OnCompressStart;
  ImageHook OnCompressSuccess;
  FailedHook OnCompressFailed;

 private:
  void doCompress(const Image& img);
  Image lookup(const std::string& idOrPath) const;  // caller holds mu_
  bool has(const std::string& path) const;          // caller holds mu_
  void registerImage(const Image& img);             // caller holds mu_
  void unregisterImage(const Image& img);           // caller holds mu_

  std::mutex mu_;  // the registry lock
  ImageQueue waitingQueue_;
  std::unordered_map<std::string, Image> id2image;    // guarded by mu_
  std::unordered_map<std::string, Image> path2image;  // guarded by mu_
  Slots parallelChan_;
};

// The number of logical processors this process may run on.
std::size_t UsableProcessors();

// The one registry of the process, created by InitManager during start-up; the scheduler
// loop starts with it.
TaskManager& Manager();
void InitManager();

}  // namespace task
