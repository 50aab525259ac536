// Helper of the pipeline benchmark and the load check (run.sh, load.sh):
//
//   pipeline_bench generate DIR [--small]
//       writes a corpus of photo-like PNG, JPEG and GIF files and DIR/manifest.txt, one
//       "chain relative-path" line per file (chain: png, png-profile, jpg, gif).
//   pipeline_bench run --port P --dir DIR [--manifest CORPUS_DIR]
//       connects to the server's WebSocket, posts /include for DIR and waits for the last
//       outcome event; prints the wall time, the outcome codes and the bytes saved per chain.
//   pipeline_bench sizes DIR
//       prints the bytes saved per chain of a copy of the corpus worked on by the tools
//       directly (the original sizes come from DIR/manifest.txt).
//   pipeline_bench load --port P --dir DIR [--clients 200] [--ws 50]
//       200 clients mix /images, /image/ID/thumbnail and /include while the images of DIR
//       compress; 50 WebSocket clients count the events. Prints latency percentiles.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/util/img/test_images.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace t = img::testing;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Converts a steady-clock duration to fractional seconds for the printed timings.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Writes in binary mode. A failed open or write throws, which main reports with exit code 1.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// ---- corpus ----------------------------------------------------------------------------

struct Item {
  // The chain names the format group a file belongs to and keys every per-chain total.
  std::string chain;  // png, png-profile, jpg, gif
  int width, height;
};

// Mixed formats and sizes up to 12 megapixels; camera files are mostly JPEG, screenshots
// and exports PNG, small animations and icons GIF.
std::vector<Item> corpus(bool small) {
  // 24 JPEG, 16 plain PNG, 8 PNG with a colour chunk and 12 GIF, 60 in all, cycling through the
  // size tables. --small halves both sides by integer division, so 4000x3000 becomes 2000x1500.
  std::vector<Item> items;
  const std::pair<int, int> jpg[] = {{4000, 3000}, {3264, 2448}, {2592, 1944}, {2048, 1536},
                                     {1600, 1200}, {1280, 960},  {1024, 768},  {640, 480}};
  const std::pair<int, int> png[] = {{4000, 3000}, {2560, 1440}, {1920, 1080}, {1440, 900},
                                     {1024, 768},  {800, 600},   {512, 512},   {256, 256}};
  const std::pair<int, int> gif[] = {{1024, 768}, {800, 600}, {640, 480}, {480, 360}, {320, 240}, {128, 128}};
  int scale = small ? 2 : 1;
  for (int i = 0; i < 24; ++i) items.push_back({"jpg", jpg[i % 8].first / scale, jpg[i % 8].second / scale});
  for (int i = 0; i < 16; ++i) items.push_back({"png", png[i % 8].first / scale, png[i % 8].second / scale});
  // (i*3+1)%8 for i from 0 to 7 gives 1,4,7,2,5,0,3,6, so each PNG size is used once.
  for (int i = 0; i < 8; ++i) items.push_back({"png-profile", png[(i * 3 + 1) % 8].first / scale, png[(i * 3 + 1) % 8].second / scale});
  for (int i = 0; i < 12; ++i) items.push_back({"gif", gif[i % 6].first / scale, gif[i % 6].second / scale});
  return items;
}

int generate(const std::string& dir, bool small) {
  fs::create_directories(dir);
  std::ofstream manifest(dir + "/manifest.txt");
  auto items = corpus(small);
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    // Each file gets seed i+1, so two runs write the same corpus.
    std::uint32_t seed = static_cast<std::uint32_t>(i + 1);
    std::string ext = it.chain == "jpg" ? "jpg" : it.chain == "gif" ? "gif" : "png";
    // For example, index 0, a 4000x3000 JPEG, is named img000-4000x3000.jpg.
    std::string name = fmt::format("img{:03}-{}x{}.{}", i, it.width, it.height, ext);
    std::string bytes;
    if (it.chain == "jpg") {
      bytes = t::MakeJPEG({.width = it.width, .height = it.height, .quality = 92, .seed = seed});
    } else if (it.chain == "gif") {
      bytes = t::MakeGIF(it.width, it.height, seed);
    } else {
      // png-profile files alternate by index, odd ones with an ICC profile and even ones with an
      // sRGB marking. Every third index of either PNG chain also gets an alpha channel.
      t::PngColour colour = it.chain == "png" ? t::PngColour::None : i % 2 ? t::PngColour::ICC : t::PngColour::SRGB;
      bytes = t::MakePNG({.width = it.width, .height = it.height, .alpha = i % 3 == 0, .colour = colour, .seed = seed});
    }
    writeFile(dir + "/" + name, bytes);
    // The manifest line pairs chain and file name for readManifest.
    manifest << it.chain << " " << name << "\n";
  }
  std::printf("%zu files in %s\n", items.size(), dir.c_str());
  return 0;
}

// chainByName maps a file name to its chain, and originalByChain sums the original sizes per
// chain.
struct Manifest {
  std::map<std::string, std::string> chainByName;
  std::map<std::string, long long> originalByChain;
};

Manifest readManifest(const std::string& dir, const std::string& sizesFrom) {
  Manifest m;
  std::ifstream in(dir + "/manifest.txt");
  std::string chain, name;
  // Reads whitespace-separated pairs until the stream fails, so names must not contain spaces. A
  // listed file missing from sizesFrom makes file_size throw.
  while (in >> chain >> name) {
    m.chainByName[name] = chain;
    m.originalByChain[chain] += static_cast<long long>(fs::file_size(sizesFrom + "/" + name));
  }
  return m;
}

void printSaved(const Manifest& m, const std::map<std::string, long long>& newByChain) {
  for (auto& [chain, orig] : m.originalByChain) {
    // A chain with no new total counts as unchanged, that is 0 bytes saved. With 1000 bytes at
    // first and 600 now, the line reads 400 of 1000 bytes (40.0%).
    long long now = newByChain.count(chain) ? newByChain.at(chain) : orig;
    std::printf("saved %-12s %12lld of %12lld bytes (%.1f%%)\n", chain.c_str(), orig - now, orig,
                100.0 * double(orig - now) / double(orig));
  }
}

// ---- HTTP and WebSocket clients --------------------------------------------------------

class Http {
 public:
  // The stream is created unconnected; request connects on first use.
  explicit Http(int port) : port_(port), stream_(ioc_) {}

  // One request on the kept-alive connection (reconnecting when needed); status 0 on error.
  std::pair<int, std::string> request(http::verb verb, const std::string& target, const std::string& body = "") {
    // Two attempts. A failed connect returns at once, while a failed write or read drops the
    // connection and tries once more on a new one. Status 0 with error() set means the request
    // failed.
    for (int attempt = 0; attempt < 2; ++attempt) {
      beast::error_code ec;
      if (!open_) {
        stream_.expires_after(std::chrono::seconds(30));
        stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
        if (ec) {
          error_ = ec.message();
          return {0, ""};
        }
        open_ = true;
      }
      // 11 is HTTP/1.1, whose connections stay open by default.
      http::request<http::string_body> req(verb, target, 11);
      req.set(http::field::host, "127.0.0.1");
      if (verb == http::verb::post) {
        req.set(http::field::content_type, "application/json");
        req.body() = body;
      }
      // prepare_payload fills in the body length header.
      req.prepare_payload();
      stream_.expires_after(std::chrono::seconds(120));
      http::write(stream_, req, ec);
      http::response<http::string_body> res;
      if (!ec) {
        http::response_parser<http::string_body> parser;
        // Raised to 1 GiB so that a large /images listing is read whole.
        parser.body_limit(1ull << 30);
        // buf_ lives across requests because a read may take bytes that belong to the next answer.
        http::read(stream_, buf_, parser, ec);
        if (!ec) res = parser.release();
      }
      if (ec) {
        error_ = ec.message();
        stream_.socket().close(ec);
        open_ = false;
        // Clearing buf_ drops bytes left from the dead connection before the retry.
        buf_.clear();
        continue;  // a kept-alive connection the server closed: one fresh try
      }
      // When the server asks to close, the next call reconnects.
      if (!res.keep_alive()) {
        stream_.socket().close(ec);
        open_ = false;
      }
      return {res.result_int(), res.body()};
    }
    return {0, ""};
  }
  const std::string& error() const { return error_; }

 private:
  int port_;
  asio::io_context ioc_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  bool open_ = false;
  std::string error_;
};

// A WebSocket client on its own thread that records every event it receives.
class Listener {
 public:
  // Connects and completes the WebSocket handshake on /ws, with an Origin header added through the
  // decorator, then starts the reading thread. Any failure here throws out of the constructor.
  explicit Listener(int port) : ws_(ioc_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    ws_.next_layer().connect(ep);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(http::field::origin, "http://127.0.0.1"); }));
    ws_.handshake(fmt::format("127.0.0.1:{}", port), "/ws");
    thread_ = std::thread([this] { loop(); });
  }
  // Shutting the socket down makes the blocked read fail, so loop returns and join can finish.
  ~Listener() {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    thread_.join();
  }
  // Count of outcome events (success or failure) received so far.
  size_t outcomes() {
    std::scoped_lock lock(mu_);
    return outcomes_;
  }
  std::vector<json> events() {
    std::scoped_lock lock(mu_);
    return events_;
  }
  bool waitOutcomes(size_t n, std::chrono::seconds deadline) {
    std::unique_lock lock(mu_);
    // Returns false when the deadline passes before n outcomes have arrived.
    return cv_.wait_for(lock, deadline, [&] { return outcomes_ >= n; });
  }
  std::set<std::string> settled() {
    std::scoped_lock lock(mu_);
    return settled_;
  }

 private:
  void loop() {
    for (;;) {
      beast::flat_buffer buf;
      beast::error_code ec;
      ws_.read(buf, ec);
      if (ec) return;
      // Parsed without exceptions: bad text becomes a discarded value, which is kept in events_
      // but is not an object, so it is never counted.
      json ev = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
      std::scoped_lock lock(mu_);
      // Any object whose event is not COMPRESS_START counts as an outcome, including one with no
      // event field, and its id joins settled_.
      if (ev.is_object() && ev.value("event", "") != "COMPRESS_START") {
        ++outcomes_;
        settled_.insert(ev.value("id", ""));
      }
      events_.push_back(std::move(ev));
      // notify_all wakes every waitOutcomes caller to recheck its count.
      cv_.notify_all();
    }
  }

  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t outcomes_ = 0;            // guarded by mu_
  std::vector<json> events_;       // guarded by mu_
  std::set<std::string> settled_;  // ids with an outcome; guarded by mu_
};

// ---- run -------------------------------------------------------------------------------

int run(int port, const std::string& dir, const std::string& manifestDir) {
  // Both the chain names and the original sizes come from the corpus directory. The listener
  // connects before /include, so events sent during the include are not missed.
  Manifest m = readManifest(manifestDir, manifestDir);
  Listener ws(port);
  Http http(port);

  auto t0 = Clock::now();
  auto [status, body] = http.request(http::verb::post, "/include", json{{"paths", {dir}}}.dump());
  auto tIncluded = Clock::now();
  if (status != 200) {
    std::fprintf(stderr, "/include answered %d %s\n", status, http.error().c_str());
    return 1;
  }
  // The number of files in the include answer is the number of outcomes to wait for.
  size_t count = json::parse(body)["files"].size();
  if (!ws.waitOutcomes(count, std::chrono::seconds(3600))) {
    std::fprintf(stderr, "only %zu of %zu outcomes\n", ws.outcomes(), count);
    return 1;
  }
  auto t1 = Clock::now();

  std::map<std::string, int> codes;
  // Outcomes are tallied under COMPRESS_SUCCESS, or else under the error text, with "?" when there
  // is none.
  for (const json& ev : ws.events())
    if (ev.value("event", "") != "COMPRESS_START")
      ++codes[ev.value("event", "") == "COMPRESS_SUCCESS" ? "COMPRESS_SUCCESS" : ev.value("error", "?")];
  std::map<std::string, long long> newByChain;
  json files = json::parse(http.request(http::verb::get, "/images").second)["files"];
  for (const json& f : files) {
    // Files are matched to the manifest by file name only. A name not listed is totalled under an
    // empty chain, which printSaved never prints because it walks the manifest's chains.
    std::string name = fs::path(f["path"].get<std::string>()).filename();
    // compressedSize is present only for compressed images; otherwise the original size counts.
    long long size = f.contains("compressedSize") ? f["compressedSize"].get<long long>() : f["originalSize"].get<long long>();
    newByChain[m.chainByName[name]] += size;
  }
  std::printf("files %zu\n", count);
  std::printf("include answered after %.3f s\n", seconds(tIncluded - t0));
  std::printf("wall %.3f\n", seconds(t1 - t0));
  for (auto& [code, n] : codes) std::printf("outcome %s %d\n", code.c_str(), n);
  printSaved(m, newByChain);
  return 0;
}

// Gives the same report as run, but measures the files of a copy worked on in workDir.
int sizes(const std::string& manifestDir, const std::string& workDir) {
  Manifest m = readManifest(manifestDir, manifestDir);
  std::map<std::string, long long> newByChain;
  for (auto& [name, chain] : m.chainByName) newByChain[chain] += static_cast<long long>(fs::file_size(workDir + "/" + name));
  printSaved(m, newByChain);
  return 0;
}

// ---- load ------------------------------------------------------------------------------

struct Latencies {
  std::mutex mu;
  std::map<std::string, std::vector<double>> byKind;  // guarded by mu
  std::map<std::string, int> errors;                  // guarded by mu
  // Every request's latency is kept, and failed requests also count as errors of their kind.
  void add(const std::string& kind, double ms, bool ok) {
    std::scoped_lock lock(mu);
    byKind[kind].push_back(ms);
    if (!ok) ++errors[kind];
  }
};

// Takes the vector by value, so sorting leaves the caller's data alone. The index is p*(n-1)
// rounded to nearest: with 11 values, p=0.9 picks the 10th smallest and p=1.0 the largest. An
// empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * double(v.size() - 1) + 0.5));
  return v[i];
}

int load(int port, const std::string& dir, int clients, int wsClients) {
  // The first half of the corpus is included at once; the clients include the rest one
  // file at a time while those compress.
  std::vector<std::string> names;
  // Every file except the manifest (.txt) is a candidate, and sorting makes the split the same on
  // every run.
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().extension() != ".txt") names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  fs::create_directories(dir + "/first");
  std::vector<std::string> later;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i % 2 == 0) {
      // Even positions move into dir/first for the first include, and odd positions stay to be
      // included one at a time by the clients; 60 files split 30 and 30.
      fs::rename(dir + "/" + names[i], dir + "/first/" + names[i]);
    } else {
      later.push_back(dir + "/" + names[i]);
    }
  }

  std::vector<std::unique_ptr<Listener>> listeners;
  // Every listener connects before the first include, so each can see every event. The first
  // listener also acts as watch and decides when the load ends, so at least one WebSocket client
  // is required.
  for (int i = 0; i < wsClients; ++i) listeners.push_back(std::make_unique<Listener>(port));
  Listener& watch = *listeners.front();

  Http http(port);
  auto [status, body] = http.request(http::verb::post, "/include", json{{"paths", {dir + "/first"}}}.dump());
  if (status != 200) {
    std::fprintf(stderr, "/include answered %d\n", status);
    return 1;
  }
  std::mutex idsMu;
  std::vector<std::string> ids;  // every registered id; guarded by idsMu
  json answer = json::parse(body);
  for (const json& f : answer["files"]) ids.push_back(f["id"]);
  // The number of outcomes to expect: the first batch's ids plus every file still to be included.
  const size_t total = ids.size() + later.size();

  Latencies lat;
  std::atomic<bool> done{false};
  std::atomic<size_t> nextLater{0};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      Http client(port);
      // Each client's random stream is seeded from its index, so the request mix repeats between
      // runs.
      std::mt19937 rng(static_cast<unsigned>(c + 1));
      while (!done) {
        int pick = static_cast<int>(rng() % 100);
        std::string kind, target;
        http::verb verb = http::verb::get;
        std::string reqBody;
        // About 3% of picks include a later file while any remain. nextLater++ claims an index
        // atomically, and the second check catches two clients that passed the first check
        // together.
        if (pick < 3 && nextLater < later.size()) {
          size_t i = nextLater++;
          if (i >= later.size()) continue;
          kind = "POST /include";
          target = "/include";
          verb = http::verb::post;
          reqBody = json{{"paths", {later[i]}}}.dump();
        } else if (pick < 50) {
          kind = "GET /images";
          target = "/images";
        } else {
          std::string id;
          // settled is read before the request, so an image that settles while the request runs
          // still counts as in work.
          std::set<std::string> settled = watch.settled();
          {
            std::scoped_lock lock(idsMu);
            // Ids come from the shared list, which grows as include answers arrive.
            id = ids[rng() % ids.size()];
          }
          // A thumbnail of an image under compression waits for that image's own work;
          // one of a settled image must not wait for anything.
          kind = settled.count(id) ? "GET thumbnail (settled image)" : "GET thumbnail (image in work)";
          target = "/image/" + id + "/thumbnail";
        }
        auto start = Clock::now();
        auto [st, resBody] = client.request(verb, target, reqBody);
        double ms = seconds(Clock::now() - start) * 1000;
        // Anything but 200, including 0 from a connection failure, counts as an error.
        lat.add(kind, ms, st == 200);
        if (st != 200) std::fprintf(stderr, "%s -> %d %s\n", target.c_str(), st, client.error().c_str());
        if (verb == http::verb::post && st == 200) {
          std::scoped_lock lock(idsMu);
          json answer = json::parse(resBody);
          // Ids from an include answer become targets for thumbnail requests.
          for (const json& f : answer["files"]) ids.push_back(f["id"]);
        }
      }
    });
  }

  // The load lasts until the watch listener has an outcome for every image, or an hour has passed.
  // The clients then finish their current request and stop.
  bool finished = watch.waitOutcomes(total, std::chrono::seconds(3600));
  auto tAll = Clock::now();
  done = true;
  for (auto& th : threads) th.join();

  std::printf("images %zu, http clients %d, websocket clients %d, compressions %s after %.1f s\n", total, clients,
              wsClients, finished ? "all ended" : "NOT all ended", seconds(tAll - t0));
  std::printf("%-32s %8s %7s %9s %9s %9s %9s\n", "request", "count", "errors", "p50 ms", "p90 ms", "p99 ms",
              "max ms");
  int errors = 0;
  // lat is read without its lock, since every client thread has been joined.
  for (auto& [kind, v] : lat.byKind) {
    errors += lat.errors[kind];
    std::printf("%-32s %8zu %7d %9.1f %9.1f %9.1f %9.1f\n", kind.c_str(), v.size(), lat.errors[kind],
                percentile(v, 0.5), percentile(v, 0.9), percentile(v, 0.99), percentile(v, 1.0));
  }

  // Every WebSocket client must have every start and every outcome.
  int complete = 0;
  for (auto& l : listeners) {
    // Each listener gets up to 30 more seconds to receive events still on their way.
    l->waitOutcomes(total, std::chrono::seconds(30));
    std::map<std::string, int> starts, outcomes;
    for (const json& ev : l->events()) {
      if (ev.value("event", "") == "COMPRESS_START") {
        ++starts[ev.value("id", "")];
      } else {
        ++outcomes[ev.value("id", "")];
      }
    }
    // A listener is complete when exactly total distinct ids started and ended and each had one
    // start and one outcome. For an id with a start but no outcome, outcomes[id] reads 0 and fails
    // the check.
    bool all = starts.size() == total && outcomes.size() == total;
    for (auto& [id, n] : starts) all = all && n == 1 && outcomes[id] == 1;
    complete += all;
  }
  std::printf("websocket clients with every event exactly once: %d of %d\n", complete, wsClients);
  // Exits with 0 only when no request failed, every compression ended and every listener saw every
  // event exactly once.
  return errors == 0 && finished && complete == wsClients ? 0 : 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: pipeline_bench generate DIR [--small]\n"
               "       pipeline_bench run --port P --dir DIR [--manifest CORPUS_DIR]\n"
               "       pipeline_bench sizes MANIFEST_DIR WORK_DIR\n"
               "       pipeline_bench load --port P --dir DIR [--clients N] [--ws N]\n");
  // Exit code 2 marks a usage error, apart from 1 for a failed run.
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return usage();
  auto opt = [&](const std::string& name, const std::string& def) {
    // Options are searched after the command word and must be followed by a value; a flag given
    // last is ignored and its default used.
    for (size_t i = 1; i + 1 < a.size(); ++i)
      if (a[i] == name) return a[i + 1];
    return def;
  };
  // Exceptions from number parsing, file access or connection set-up end here with their message
  // and exit code 1.
  try {
    if (a[0] == "generate" && a.size() >= 2) return generate(a[1], a.size() > 2 && a[2] == "--small");
    if (a[0] == "run")
      return run(std::stoi(opt("--port", "0")), opt("--dir", ""), opt("--manifest", opt("--dir", "")));
    if (a[0] == "sizes" && a.size() == 3) return sizes(a[1], a[2]);
    if (a[0] == "load")
      return load(std::stoi(opt("--port", "0")), opt("--dir", ""), std::stoi(opt("--clients", "200")),
                  std::stoi(opt("--ws", "50")));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  // Unknown commands and wrong argument counts fall through to the usage text.
  return usage();
}
