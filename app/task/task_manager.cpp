/*
 * Keeps the registry of images in two tables, one by identifier and one by path, and feeds newly
 * registered or re-requested images into the waiting queue. A detached scheduler loop pops the
 * queue and starts each compression on a detached thread. It then takes a slot, which the task
 * gives back through SlotRelease when it ends. Each compression calls the start hook and then
 * either the success hook or the failure hook. InitManager creates the single instance, sized to
 * the usable processors, and starts the loop.
 */
#include "app/task/task_manager.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/util/file.hpp"
#include "app/util/log.hpp"

namespace task {
namespace {

const logging::Logger& log() {
  static const logging::Logger l("TaskImage");
  return l;
}

std::unique_ptr<TaskManager>& instance() {
  static std::unique_ptr<TaskManager> m;
  return m;
}

// Releases one compression slot on every way out of a compression task.
struct SlotRelease {
  Slots& slots;
  ~SlotRelease() { slots.Release(); }
};

}  // namespace

void Slots::Take() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return held_ < capacity_; });
  ++held_;
  changed_.notify_all();
}

void Slots::Release() {
  std::unique_lock lock(mu_);
  // Waiting here rather than decrementing at once keeps held_ from wrapping below zero when a task
  // ends before its token was taken.
  changed_.wait(lock, [this] { return held_ > 0; });
  --held_;
  changed_.notify_all();
}

std::size_t UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts only the processors this process may run on. If the call fails or
  // reports none, the hardware count is used, and 1 if that is unknown too.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// The hooks start as no-ops, so doCompress can call them even if start-up installs none. A
// parallel of 0 becomes one slot.
TaskManager::TaskManager(std::size_t parallel)
    : OnCompressStart([](const Image&) {}),
      OnCompressSuccess([](const Image&) {}),
      OnCompressFailed([](const Image&, const util::Error&) {}),
      parallelChan_(std::max<std::size_t>(parallel, 1)) {}

// An identifier match wins over a path match, so a path string equal to another image's identifier
// names that other image.
TaskManager::Image TaskManager::lookup(const std::string& idOrPath) const {
  if (auto it = id2image.find(idOrPath); it != id2image.end()) return it->second;
  if (auto it = path2image.find(idOrPath); it != path2image.end()) return it->second;
  return nullptr;
}

bool TaskManager::has(const std::string& path) const { return path2image.count(path) > 0; }

void TaskManager::registerImage(const Image& img) {
  // Duplicates are decided by path: an image whose path is already registered is dropped, and the
  // tables and queue stay unchanged.
  if (has(img->Path)) return;
  id2image.emplace(img->ID, img);
  path2image.emplace(img->Path, img);
  waitingQueue_.Append(img);
}

void TaskManager::unregisterImage(const Image& img) {
  if (!has(img->Path)) return;
  id2image.erase(img->ID);
  path2image.erase(img->Path);
  waitingQueue_.Remove(img);
}

std::vector<TaskManager::Image> TaskManager::Include(const std::vector<std::string>& paths) {
  // The walk needs no registry state, so it runs before the lock is taken: a long walk of a
  // photo library does not hold up lookups and listings.
  auto found = util::GrepImages(paths);
  std::vector<std::pair<std::string, std::int64_t>> candidates;
  candidates.reserve(found.size());
  for (auto& [path, info] : found) candidates.emplace_back(path, info.size);
  // Pairs sort by path first, so images are created and queued in path order.
  std::sort(candidates.begin(), candidates.end());  // byte-wise, ascending

  std::vector<Image> added;
  std::scoped_lock lock(mu_);
  for (auto& [path, size] : candidates) {
    // The same path can occur twice among the candidates, or another call may have registered it
    // since the walk, so the check is made under the lock.
    if (has(path)) continue;
    Image img = NewTaskImage(path, size);
    added.push_back(img);
    registerImage(img);
  }
  return added;
}

std::vector<TaskManager::Image> TaskManager::Images() {
  std::vector<Image> all;
  {
    std::scoped_lock lock(mu_);
    all.reserve(path2image.size());
    for (auto& [path, img] : path2image) all.push_back(img);
  }
  std::sort(all.begin(), all.end(), [](const Image& a, const Image& b) { return a->Path < b->Path; });
  return all;
}

TaskManager::Image TaskManager::GetImage(const std::string& idOrPath) {
  std::scoped_lock lock(mu_);
  return lookup(idOrPath);
}

void TaskManager::Remove(const std::vector<std::string>& idsOrPaths) {
  std::scoped_lock lock(mu_);
  for (const std::string& s : idsOrPaths) {
    if (Image img = lookup(s)) unregisterImage(img);
  }
}

void TaskManager::Compress(const std::vector<std::string>& idsOrPaths) {
  std::scoped_lock lock(mu_);
  for (const std::string& s : idsOrPaths) {
    if (Image img = lookup(s)) waitingQueue_.Append(img);
  }
}

void TaskManager::Restore(const std::vector<std::string>& idsOrPaths) {
  std::scoped_lock lock(mu_);
  for (const std::string& s : idsOrPaths) {
    Image img = lookup(s);
    if (!img) continue;
    img->Restore();  // the outcome of a single restore is not reported
    // Only the queue entry is removed; a compression the scheduler has already popped keeps
    // running.
    waitingQueue_.Remove(img);
  }
}

void TaskManager::ForeverDoCompress() {
  for (;;) {
    Image img = waitingQueue_.Pop();
    if (!img) {
      // Woken at once by Append; the time-out only bounds a missed wake-up.
      waitingQueue_.WaitNonEmpty(std::chrono::milliseconds(100));
      continue;
    }
    // The task starts before its slot is taken, so up to N+1 compressions run at once.
    std::thread([this, img] { doCompress(img); }).detach();
    parallelChan_.Take();
  }
}

void TaskManager::doCompress(const Image& img) {
  // Declared first, so the slot is released on every return and only after the hooks have run.
  SlotRelease release{parallelChan_};
  log().info("compress ... {}", img->Path);
  OnCompressStart(img);

  if (util::Error e = img->Compress()) {
    log().info("compress !!! {} {}", img->Path, e);
    // Only the larger-result code is passed through unchanged; every other compression error is
    // reported as the generic failure code.
    bool larger = e.message() == kCompressLarger;
    OnCompressFailed(img, util::Error(larger ? kCompressLarger : kCompressFailed));
    return;
  }

  std::string compressed;
  {
    // The image's own lock is held only while the path is read, not across stat or the hooks.
    std::scoped_lock lock(*img);
    compressed = img->CompressedImagePath();
  }
  struct stat st {};
  // An empty path and a failed stat both end as the file-failure code; the detailed error reaches
  // only the log.
  if (compressed.empty() || ::stat(compressed.c_str(), &st) != 0) {
    util::Error e = compressed.empty() ? util::Error("stat : no such file or directory")
                                       : util::ErrnoError("stat", compressed, errno);
    log().info("compress !!! {} {}", img->Path, e);
    OnCompressFailed(img, util::Error(kCompressFileFailed));
    return;
  }
  log().info("compress >>> {} {}", img->Path, static_cast<std::int64_t>(st.st_size));
  OnCompressSuccess(img);
}

TaskManager& Manager() { return *instance(); }

void InitManager() {
  instance() = std::make_unique<TaskManager>(UsableProcessors());
  // The loop starts only after the instance is stored, because it reaches the registry through
  // Manager().
  std::thread([] { Manager().ForeverDoCompress(); }).detach();
}

}  // namespace task
