#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/util/error.hpp"

namespace task {

// One registered image file. Shared by the registry, the waiting queue, running
// compressions and request handlers; it lives as long as any of them holds it.
class TaskImage {
 public:
  TaskImage(std::string id, std::string path, std::int64_t originalSize);
  TaskImage(const TaskImage&) = delete;
  TaskImage& operator=(const TaskImage&) = delete;

  // Set at creation and never changed; read without the lock.
  const std::string ID;
  const std::string Path;
  const std::int64_t OriginalSize;

  // The image's own lock, not re-entrant. Held for a whole compression (tools included),
  // a whole restore and a whole image file request.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }
  void lock() { Lock(); }  // so std::scoped_lock works
  void unlock() { Unlock(); }

  // The caller holds the image's lock.
  std::string OriginalImagePath() const;    // backupPath when compressed, else Path
  std::string CompressedImagePath() const;  // Path when compressed, else ""
  bool IsCompressed() const;
  std::int64_t CompressedSize() const;
  // Path of the cached thumbnail, rendered from the original on first use.
  std::pair<std::string, util::Error> ThumbnailImagePath();

  // Take the image's lock themselves, for their whole run.
  util::Error Compress();
  util::Error Restore();

  // A consistent copy of the changing state for listings. Never waits for the image's
  // lock, so a listing is not held up by a running compression.
  struct State {
    bool isCompressed = false;
    std::int64_t compressedSize = 0;
  };
  State Snapshot() const;

 private:
  util::Error backup();    // caller holds mu_
  util::Error unbackup();  // caller holds mu_
  void publish();          // caller holds mu_: copies the state that Snapshot returns

  std::mutex mu_;
  std::int64_t compressedSize_ = 0;  // guarded by mu_
  bool isCompressed_ = false;        // guarded by mu_
  std::string backupPath_;           // guarded by mu_
  std::string thumbnailPath_;        // guarded by mu_

  mutable std::mutex stateMu_;  // leaf lock, held only to copy `state_`
  State state_;                 // guarded by stateMu_, written under mu_ too
};

// A new record with the next identifier of the process-wide counter ("1" first).
std::shared_ptr<TaskImage> NewTaskImage(std::string path, std::int64_t size);

// The name of an image's backup copy and thumbnail in the cache directory: URL- and
// file-name-safe base64 (with "=" padding) of the bytes of its path.
std::string CacheName(std::string_view path);

}  // namespace task
