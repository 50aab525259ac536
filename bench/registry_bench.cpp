// Registry at photo-library scale: walks and registers a tree of many image files, lists
// them in the JSON form the UI receives, and reports time and memory per image.
//
//   build/bench/registry_bench [count=100000] [folder=/tmp/vesk-registry-bench]

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/http/json.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/file.hpp"
#include "app/web/task.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Reads resident memory from /proc/self/status by scanning keys until "VmRSS:" and returning the
// KiB number after it; gives 0 if that key never appears.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
    // Skips the rest of a line whose key did not match, so the next read starts at the following
    // key.
    in.ignore(1 << 16, '\n');
  }
  return 0;
}

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::stoi(argv[1]) : 100000;
  fs::path root = argc > 2 ? argv[2] : "/tmp/vesk-registry-bench";
  const int perFolder = 100;

  auto t = Clock::now();
  // The tree is rebuilt unless the "done" marker exists and holds at least one character, so an
  // interrupted earlier build is wiped and made again.
  if (!fs::exists(root / "done") || std::ifstream(root / "done").get() == EOF) {
    fs::remove_all(root);
    for (int i = 0; i < count; ++i) {
      // Files go 100 to a folder: i=250 lands in album-00002 as IMG_0000250.jpg.
      fs::path dir = root / "library" / fmt::format("album-{:05}", i / perFolder);
      // The folder is created once, by the first file that maps to it.
      if (i % perFolder == 0) fs::create_directories(dir);
      std::ofstream(dir / fmt::format("IMG_{:07}.jpg", i)) << "x";
    }
    std::ofstream(root / "done") << count;
  }
  std::printf("tree of %d files ready in %.0f ms\n", count, msSince(t));
  std::string lib = (root / "library").string();

  t = Clock::now();
  auto walked = util::GrepImages({lib});
  double walkMs = msSince(t);
  std::printf("walk only:            %8.1f ms (%zu files)\n", walkMs, walked.size());
  // Drops the walk result before the RSS baseline is taken, so it is not counted.
  walked.clear();

  task::TaskManager m(1);  // no scheduler loop: only the registry is measured
  long before = rssKiB();
  t = Clock::now();
  auto added = m.Include({lib});
  double includeMs = msSince(t);
  // Freeing the returned list leaves only the registry's own memory in the RSS difference; 20000
  // KiB over 100000 images prints 204.8 bytes.
  added.clear();
  added.shrink_to_fit();
  long after = rssKiB();
  std::printf("include:              %8.1f ms (%.2fx the walk)\n", includeMs, includeMs / walkMs);
  std::printf("memory per image:     %8.0f bytes (RSS %+ld KiB for %d images)\n",
              (after - before) * 1024.0 / count, after - before, count);

  t = Clock::now();
  auto all = m.Images();
  double imagesMs = msSince(t);
  t = Clock::now();
  std::string body = "{\"files\":" + web::jsonableTaskImages(all) + "}\n";
  double jsonMs = msSince(t);
  std::printf("/images: list %.1f ms + JSON %.1f ms = %.1f ms (%zu bytes)\n", imagesMs, jsonMs,
              imagesMs + jsonMs, body.size());

  t = Clock::now();
  int hits = 0;
  // Probes ids "1" to count as strings and counts the non-null results.
  for (int i = 1; i <= count; ++i) hits += m.GetImage(std::to_string(i)) != nullptr;
  std::printf("lookup by id:         %8.3f us each (%d found)\n", msSince(t) * 1000.0 / count, hits);

  t = Clock::now();
  // A second include over the same folder measures the cost of finding nothing to add.
  m.Include({lib});
  std::printf("include again:        %8.1f ms (nothing new)\n", msSince(t));
  return 0;
}
