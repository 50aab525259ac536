/*
 * Keeps a first-in-first-out list of images plus a map from each image's address to its list node,
 * so membership checks and removal from the middle need no walk. Every public method takes mu_.
 * Append wakes one thread blocked in WaitNonEmpty only after it has released the lock.
 */
#include "app/task/queue.hpp"

namespace task {

long ImageQueue::indexOf(const Image& img) const {
  auto it = where_.find(img.get());
  if (it == where_.end()) return -1;
  long pos = 0;
  // The position is counted by walking from the front to the stored node, so the cost grows with
  // the position.
  for (auto i = list_.begin(); i != it->second; ++i) ++pos;
  return pos;
}

void ImageQueue::Append(const Image& img) {
  {
    std::scoped_lock lock(mu_);
    if (where_.count(img.get())) return;
    list_.push_back(img);
    where_.emplace(img.get(), std::prev(list_.end()));
  }
  nonEmpty_.notify_one();
}

void ImageQueue::Remove(const Image& img) {
  std::scoped_lock lock(mu_);
  auto it = where_.find(img.get());
  if (it == where_.end()) return;
  list_.erase(it->second);
  where_.erase(it);
}

ImageQueue::Image ImageQueue::Pop() {
  std::scoped_lock lock(mu_);
  if (list_.empty()) return nullptr;
  Image front = std::move(list_.front());
  list_.pop_front();
  where_.erase(front.get());
  return front;
}

std::size_t ImageQueue::Length() {
  std::scoped_lock lock(mu_);
  return list_.size();
}

long ImageQueue::IndexOf(const Image& img) {
  std::scoped_lock lock(mu_);
  return indexOf(img);
}

void ImageQueue::WaitNonEmpty(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  nonEmpty_.wait_for(lock, timeout, [this] { return !list_.empty(); });
}

}  // namespace task
