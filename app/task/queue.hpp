#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "app/task/image_model.hpp"

namespace task {

// The images waiting for compression, first in first out, no image twice (compared by
// identity). Its lock is the innermost lock of the system: nothing else is taken under it.
class ImageQueue {
 public:
  using Image = std::shared_ptr<TaskImage>;

  void Append(const Image& img);  // no change when it is already waiting
  void Remove(const Image& img);  // no change when it is not waiting
  Image Pop();                    // the front image, or null at once when empty
  std::size_t Length();
  long IndexOf(const Image& img);  // position from the front, or -1

  // Waits until an image is waiting or `timeout` has passed. Used by the scheduler so that an
  // idle loop costs nothing and a new image starts at once.
  void WaitNonEmpty(std::chrono::milliseconds timeout);

  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

 private:
  long indexOf(const Image& img) const;  // caller holds mu_

  std::mutex mu_;
  std::condition_variable nonEmpty_;
  std::list<Image> list_;                                               // guarded by mu_
  std::unordered_map<const TaskImage*, std::list<Image>::iterator> where_;  // guarded by mu_
};

}  // namespace task
