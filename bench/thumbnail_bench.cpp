// Thumbnail rendering benchmark.
//
//   thumbnail_bench generate DIR          writes DIR/photo.jpg and DIR/photo.png, 4000x3000
//                                          photo-like pictures (smooth shapes, texture, grain)
//   thumbnail_bench one IN OUT             renders IN's thumbnail into OUT (one process run)
//   thumbnail_bench run [options] FILE...  times the stages in this process, then times
//                                          one-picture runs of this program and of the
//                                          other programs given, as separate processes
//
// Options of "run": --runs N (default 7), --vips PATH (vipsthumbnail), --convert PATH
// (ImageMagick's convert), --single (also time the other programs held to one thread).
// Every figure is the median wall time of N runs.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>  // needs <cstdio> first

#include "app/util/img/thumbnail.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double timeMs(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "thumbnail_bench: %s\n", msg.c_str());
  std::exit(1);
}

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(out);
}

// ---------------------------------------------------------------------------------------
// Photo-like test pictures: a few soft gradients and blobs, value-noise texture over
// several octaves, sharp-edged objects and per-pixel grain, so that both encoders see
// something close to a real photo's mix of smooth areas, edges and noise.

struct Noise {
  std::uint32_t seed;
  float lattice(int x, int y) const {
    std::uint32_t h = seed ^ (std::uint32_t(x) * 0x27d4eb2du) ^ (std::uint32_t(y) * 0x165667b1u);
    h = (h ^ (h >> 15)) * 0x2c1b3c6du;
    h ^= h >> 12;
    return float(h & 0xffff) / 65535.0f;
  }
  float at(float x, float y) const {
    int xi = int(std::floor(x)), yi = int(std::floor(y));
    float fx = x - float(xi), fy = y - float(yi);
    fx = fx * fx * (3 - 2 * fx);
    fy = fy * fy * (3 - 2 * fy);
    float a = lattice(xi, yi), b = lattice(xi + 1, yi), c = lattice(xi, yi + 1), d = lattice(xi + 1, yi + 1);
    return (a + (b - a) * fx) + ((c + (d - c) * fx) - (a + (b - a) * fx)) * fy;
  }
};

img::Image photoLike(std::uint32_t w, std::uint32_t h) {
  img::Image im;
  im.width = w;
  im.height = h;
  im.channels = 3;
  im.pix.resize(im.stride() * h);
  Noise n[3] = {{1}, {2}, {3}};
  std::uint32_t grain = 99;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      float u = float(x) / float(w), v = float(y) / float(h);
      // sky-to-ground gradient and a soft sun
      float base[3] = {90 + 100 * v, 130 + 60 * v, 210 - 120 * v};
      float sun = std::exp(-((u - 0.7f) * (u - 0.7f) + (v - 0.25f) * (v - 0.25f)) * 40);
      // sharp-edged "objects": a hill line and a few rectangles
      bool hill = v > 0.55f + 0.08f * std::sin(u * 9.0f) + 0.03f * std::sin(u * 31.0f);
      bool box = (std::fmod(u * 7, 1.0f) < 0.35f) && v > 0.7f && v < 0.9f;
      for (int c = 0; c < 3; ++c) {
        float t = 0, amp = 1, freq = 1.0f / 256;
        for (int o = 0; o < 7; ++o, amp *= 0.6f, freq *= 2) t += amp * n[c].at(float(x) * freq, float(y) * freq);
        float val = base[c] + 120 * sun + (t - 1.2f) * 50;
        if (hill) val = val * 0.45f + 20 * c;
        if (box) val = 200 - 50 * c + (t - 1.2f) * 30;
        grain = grain * 1664525u + 1013904223u;
        val += float(int(grain >> 27) - 16) * 0.6f;
        im.pix[std::size_t(y) * im.stride() + std::size_t(x) * 3 + c] = std::uint8_t(std::clamp(val, 0.0f, 255.0f));
      }
    }
  }
  return im;
}

std::vector<std::uint8_t> encodeJPEG(const img::Image& im, int quality) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);  // a failure here ends the program, which is fine for a tool
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = im.width;
  c.image_height = im.height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < im.height) {
    JSAMPROW r = const_cast<JSAMPROW>(im.row(c.next_scanline));
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<std::uint8_t> out(buf, buf + size);
  std::free(buf);
  return out;
}

int generate(const std::string& dir) {
  img::Image im = photoLike(4000, 3000);
  auto [png, err] = img::PNGImageToBytes(im);
  if (err) die(err.message());
  if (!writeFile(dir + "/photo.png", png) || !writeFile(dir + "/photo.jpg", encodeJPEG(im, 90))) {
    die("cannot write into " + dir);
  }
  std::printf("wrote %s/photo.jpg and %s/photo.png (4000x3000)\n", dir.c_str(), dir.c_str());
  return 0;
}

int one(const std::string& in, const std::string& out) {
  auto [thumb, err] = img::MakeThumbnail(in);
  if (err) die(err.message());
  auto [bytes, eerr] = img::PNGImageToBytes(thumb);
  if (eerr) die(eerr.message());
  if (!writeFile(out, bytes)) die("cannot write " + out);
  return 0;
}

struct Timing {
  double wall = 0;  // ms
  double cpu = 0;   // ms of user and system time, all threads
};

// Runs a command with extra environment entries and times it.
Timing runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
  envStore.insert(envStore.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> env, args;
  for (auto& s : envStore) env.push_back(s.data());
  env.push_back(nullptr);
  std::vector<std::string> argStore = argv;
  for (auto& s : argStore) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  auto t0 = Clock::now();
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env.data()) != 0) die("cannot start " + argv[0]);
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Timing t;
  t.wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  t.cpu = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed");
  return t;
}

Timing medianProcess(int runs, const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  runProcess(argv, env);  // warm the page cache and the dynamic loader
  std::vector<double> wall, cpu;
  for (int i = 0; i < runs; ++i) {
    Timing t = runProcess(argv, env);
    wall.push_back(t.wall), cpu.push_back(t.cpu);
  }
  return {medianMs(wall), medianMs(cpu)};
}

std::string selfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) die("cannot find this program's path");
  buf[n] = 0;
  return buf;
}

int run(int argc, char** argv) {
  int runs = 7;
  std::string vips, convert;
  bool single = false;
  std::vector<std::string> files;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--runs") runs = std::max(1, std::atoi(next().c_str()));
    else if (a == "--vips") vips = next();
    else if (a == "--convert") convert = next();
    else if (a == "--single") single = true;
    else files.push_back(a);
  }
  if (files.empty()) die("no input files");

  char tmpl[] = "/tmp/thumbnail_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) die("cannot make a temporary directory");
  const std::string out = tmpl;
  const std::string self = selfPath();

  for (const auto& f : files) {
    // In this process: the thumbnail (decoding streamed through the resampler), its PNG
    // encoding, and for comparison a whole decode at full size.
    std::vector<double> make, enc, whole;
    img::Image thumb;
    std::uint32_t srcW = 0, srcH = 0;
    int channels = 0;
    for (int i = 0; i <= runs; ++i) {  // run 0 warms up
      double m = timeMs([&] {
        auto r = img::MakeThumbnail(f);
        if (r.second) die(r.second.message());
        thumb = std::move(r.first);
      });
      double e = timeMs([&] {
        if (img::PNGImageToBytes(thumb).second) die("encoding failed");
      });
      double d = timeMs([&] {
        auto r = img::DecodeImage(f);
        if (r.second) die(r.second.message());
        srcW = r.first.width, srcH = r.first.height, channels = r.first.channels;
      });
      if (i > 0) make.push_back(m), enc.push_back(e), whole.push_back(d);
    }
    std::printf("\n%s: %ux%u, %d channels -> %ux%u\n", f.c_str(), srcW, srcH, channels, thumb.width, thumb.height);
    std::printf("  in process, median of %d: MakeThumbnail %.1f ms + PNGImageToBytes %.1f ms"
                " (a whole decode alone takes %.1f ms)\n",
                runs, medianMs(make), medianMs(enc), medianMs(whole));

    // Whole runs as separate processes: start-up, reading, rendering and writing the PNG.
    std::printf("  %-46s %9s %9s   %s\n", "separate processes, median of runs", "wall ms", "CPU ms", "ratio");
    const Timing ours = medianProcess(runs, {self, "one", f, out + "/ours.png"});
    std::printf("  %-46s %9.1f %9.1f\n", "thumbnail_bench one (this code, 1 thread)", ours.wall, ours.cpu);
    auto report = [&](const char* name, const Timing& t) {
      std::printf("  %-46s %9.1f %9.1f   theirs/ours: wall %.2f, CPU %.2f\n", name, t.wall, t.cpu, t.wall / ours.wall,
                  t.cpu / ours.cpu);
    };
    if (!vips.empty()) {
      std::vector<std::string> cmd = {vips, f, "-s", "400x400", "-o", out + "/vips.png"};
      report("vipsthumbnail -s 400x400", medianProcess(runs, cmd));
      if (single) report("  same, VIPS_CONCURRENCY=1", medianProcess(runs, cmd, {"VIPS_CONCURRENCY=1"}));
    }
    if (!convert.empty()) {
      std::vector<std::string> cmd = {convert, f, "-filter", "Mitchell", "-thumbnail", "400x400", out + "/im.png"};
      report("convert -filter Mitchell -thumbnail 400x400", medianProcess(runs, cmd));
      if (single) report("  same, MAGICK_THREAD_LIMIT=1", medianProcess(runs, cmd, {"MAGICK_THREAD_LIMIT=1"}));
    }
  }
  std::string rm = "rm -rf '" + out + "'";
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "generate") == 0) return generate(argv[2]);
  if (argc == 4 && std::strcmp(argv[1], "one") == 0) return one(argv[2], argv[3]);
  if (argc >= 3 && std::strcmp(argv[1], "run") == 0) return run(argc - 2, argv + 2);
  std::fprintf(stderr,
               "usage: thumbnail_bench generate DIR\n"
               "       thumbnail_bench one IN OUT\n"
               "       thumbnail_bench run [--runs N] [--vips PATH] [--convert PATH] [--single] FILE...\n");
  return 2;
}
