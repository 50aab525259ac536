/*
 * Tests the registry against real files in a temporary directory for each test. The tests cover
 * Include's ordering and de-duplication, lookup precedence, removal, re-queueing and restore, the
 * Slots semaphore, and the scheduler's concurrency bound, which is measured with a fake optimiser
 * script. The fixture names the directory after the process id and the test name, so separate test
 * processes and tests do not share files.
 */
#include "app/task/task_manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "app/cfg/cfg.hpp"

namespace fs = std::filesystem;

namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vesk-reg-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates parent folders first, so nested names such as a/x.jpg work. Returns the path string
  // that the tests compare with registered paths.
  std::string write(const std::string& rel, const std::string& content = "data") {
    fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  static std::vector<std::string> paths(const std::vector<task::TaskManager::Image>& v) {
    std::vector<std::string> out;
    for (auto& i : v) out.push_back(i->Path);
    return out;
  }
  fs::path dir_;
};

TEST_F(Registry, IncludeRegistersNewFilesInPathOrderAndQueuesThem) {
  std::string b = write("B.png", "12345");
  std::string a = write("a/x.jpg");
  std::string c = write("a.gif");
  // notes.txt is not picked up by Include, so only three images are expected.
  write("notes.txt");
  task::TaskManager m(1);

  auto added = m.Include({dir_.string()});
  std::vector<std::string> want = {b, c, a};  // byte-wise: "B" < "a.gif" < "a/x.jpg"
  ASSERT_EQ(paths(added), want);
  // OriginalSize comes from the size reported by the walk: B.png holds 5 bytes.
  EXPECT_EQ(added[0]->OriginalSize, 5);
  // Identifiers parse as numbers that rise in creation order, which here is path order.
  EXPECT_LT(std::stoll(added[0]->ID), std::stoll(added[1]->ID));
  EXPECT_LT(std::stoll(added[1]->ID), std::stoll(added[2]->ID));
  EXPECT_EQ(m.waitingQueue().Length(), 3u);
  EXPECT_EQ(m.waitingQueue().IndexOf(added[0]), 0);

  // Again, and with a file inside it, and nonexistent paths: nothing new.
  EXPECT_TRUE(m.Include({dir_.string(), a, "/no/such/path"}).empty());
  EXPECT_TRUE(m.Include({}).empty());
  EXPECT_EQ(m.waitingQueue().Length(), 3u);
  EXPECT_EQ(paths(m.Images()), want);

  // A later include lists everything in path order, whatever the order of includes.
  std::string first = write("0.png");
  EXPECT_EQ(paths(m.Include({first})), std::vector<std::string>{first});
  EXPECT_EQ(paths(m.Images()).front(), first);
}

TEST_F(Registry, LookupTakesIdentifierFirstThenPath) {
  task::TaskManager m(1);
  // A file whose name is the identifier of another image, included by bare relative path.
  auto one = m.Include({write("one.png")});
  ASSERT_EQ(one.size(), 1u);
  std::string id = one[0]->ID;
  // Changing into dir_ makes the relative name id.png resolve to the file written next, and
  // Include keeps that name relative.
  fs::current_path(dir_);
  write(id + ".png");
  auto two = m.Include({id + ".png"});
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0]->Path, id + ".png");

  // id is one's identifier and id.png is two's path, so each string reaches a different image.
  EXPECT_EQ(m.GetImage(id), one[0]);
  EXPECT_EQ(m.GetImage(id + ".png"), two[0]);
  EXPECT_EQ(m.GetImage(one[0]->Path), one[0]);
  EXPECT_EQ(m.GetImage("no such"), nullptr);
  EXPECT_EQ(m.GetImage(dir_.string() + "//one.png"), nullptr);  // exact strings only
}

TEST_F(Registry, RemoveDropsFromTablesAndQueueAndIncludeAgainGivesNewRecord) {
  task::TaskManager m(1);
  auto added = m.Include({write("a.png"), write("b.png"), write("c.png")});
  ASSERT_EQ(added.size(), 3u);
  // The list mixes an unknown name, an identifier and a path; the unknown name is skipped without
  // error.
  m.Remove({"unknown", added[1]->ID, added[2]->Path});
  EXPECT_EQ(paths(m.Images()), std::vector<std::string>{added[0]->Path});
  EXPECT_EQ(m.GetImage(added[1]->ID), nullptr);
  EXPECT_EQ(m.waitingQueue().IndexOf(added[1]), -1);
  EXPECT_EQ(m.waitingQueue().IndexOf(added[2]), -1);

  auto again = m.Include({added[1]->Path});
  ASSERT_EQ(again.size(), 1u);
  // Including a removed path again builds a new record with a new identifier instead of reviving
  // the old one.
  EXPECT_NE(again[0], added[1]);
  EXPECT_NE(again[0]->ID, added[1]->ID);
}

TEST_F(Registry, CompressQueuesNamedImagesOnceAndRestoreTakesThemOut) {
  task::TaskManager m(1);
  auto added = m.Include({write("a.png"), write("b.png")});
  ASSERT_EQ(added.size(), 2u);
  auto& q = m.waitingQueue();
  // Taking a out by hand lets Compress show both cases: a is queued anew at the end, while b,
  // still waiting, keeps position 0. Naming a by path and by identifier in one call still queues
  // it only once.
  q.Remove(added[0]);
  m.Compress({added[1]->ID, added[0]->Path, "unknown", added[0]->ID});
  EXPECT_EQ(q.Length(), 2u);
  EXPECT_EQ(q.IndexOf(added[1]), 0);  // already waiting: keeps its place
  EXPECT_EQ(q.IndexOf(added[0]), 1);

  m.Restore({added[0]->ID, "unknown"});  // not compressed: nothing restored, leaves the queue
  EXPECT_EQ(q.IndexOf(added[0]), -1);
  EXPECT_EQ(m.GetImage(added[0]->ID), added[0]);
}

TEST(Slots, AtMostCapacityHeldAndReleaseWaitsForItsToken) {
  task::Slots s(2);
  s.Take();
  s.Take();
  std::atomic<bool> third{false};
  std::thread t([&] {
    s.Take();
    third = true;
  });
  // The pause gives a third Take time to get through if a slot were free.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(third);
  s.Release();
  t.join();
  EXPECT_TRUE(third);

  task::Slots empty(1);
  std::atomic<bool> released{false};
  std::thread r([&] {
    empty.Release();  // waits until a token is there
    released = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(released);
  empty.Take();
  r.join();
  EXPECT_TRUE(released);
}

// The scheduler with a fake optimiser that records when each run starts and ends: at most
// N+1 compressions overlap, every start is followed by exactly one outcome.
TEST_F(Registry, SchedulerRunsAtMostSlotsPlusOneAtOnce) {
  // The fake tool appends a start stamp and an end stamp in nanoseconds to runs.log around a 0.3 s
  // sleep, so overlapping runs can be counted afterwards. advpng simply succeeds.
  fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  std::string record = (dir_ / "runs.log").string();
  {
    std::ofstream s(bin / "pngquant-mod");
    s << "#!/bin/sh\necho \"start $(date +%s%N)\" >> " << record << "\nsleep 0.3\necho \"end $(date +%s%N)\" >> "
      << record << "\n";
  }
  std::ofstream(bin / "advpng") << "#!/bin/sh\nexit 0\n";
  fs::permissions(bin / "pngquant-mod", fs::perms::all);
  fs::permissions(bin / "advpng", fs::perms::all);
  // The configuration is global. Pointing BinDir at the fake tools and CacheDir into dir_ keeps
  // all compression work inside the test directory.
  conf::Config().BinDir = bin.string();
  conf::Config().CacheDir = (dir_ / "cache").string();

  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'x');
  std::vector<std::string> files;
  // Eight files at 0.3 s each, with up to three at a time, keep runs overlapping long enough to
  // reach the bound.
  for (int i = 0; i < 8; ++i) files.push_back(write("imgs/" + std::to_string(i) + ".png", png));

  // The loop never ends, so it keeps its own reference to the registry.
  auto reg = std::make_shared<task::TaskManager>(2);
  task::TaskManager& m = *reg;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> starts, outcomes;
  m.OnCompressStart = [&](const task::TaskManager::Image& img) {
    std::scoped_lock l(mu);
    starts[img->ID]++;
  };
  m.OnCompressSuccess = [&](const task::TaskManager::Image& img) {
    std::scoped_lock l(mu);
    outcomes[img->ID]++;
    cv.notify_all();
  };
  m.OnCompressFailed = [&](const task::TaskManager::Image& img, const util::Error&) {
    std::scoped_lock l(mu);
    outcomes[img->ID]++;
    cv.notify_all();
  };
  // The loop starts before Include, so it is idle in WaitNonEmpty when the images arrive.
  std::thread([reg] { reg->ForeverDoCompress(); }).detach();
  m.Include({(dir_ / "imgs").string()});
  {
    std::unique_lock l(mu);
    // Waits on the hooks' own counters rather than on the log file; the 30 s limit bounds a hung
    // run.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] {
      int n = 0;
      for (auto& [id, k] : outcomes) n += k;
      return n == 8;
    }));
    EXPECT_EQ(starts.size(), 8u);
    for (auto& [id, k] : starts) EXPECT_EQ(k, 1) << id;
    for (auto& [id, k] : outcomes) EXPECT_EQ(k, 1) << id;
  }
  std::ifstream in(record);
  std::vector<std::pair<long long, int>> events;
  std::string kind;
  long long at;
  while (in >> kind >> at) events.emplace_back(at, kind == "start" ? 1 : -1);
  ASSERT_EQ(events.size(), 16u);
  // Each start counts +1 and each end -1. Sorted by time, the running sum is the number of runs
  // overlapping at that moment.
  std::sort(events.begin(), events.end());
  int running = 0, most = 0;
  for (auto& [t, d] : events) most = std::max(most, running += d);
  EXPECT_EQ(most, 3);  // two slots: up to three at once, and the loop does reach three
}

}  // namespace
