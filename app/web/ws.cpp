#include "app/web/ws.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/http/json.hpp"
#include "app/util/log.hpp"

namespace web {
namespace {

const logging::Logger& log() {
  static const logging::Logger l("WSAPI");
  return l;
}

// The channel's shared state. Never destroyed: the broadcast thread uses it for the life
// of the process.
struct Channel {
  // The live connections. The value is always true.
  std::mutex clientsMu;
  std::unordered_map<std::shared_ptr<http::WebSocket>, bool> clients;  // guarded by clientsMu

  // Messages on their way to the broadcast thread, in the order they were handed over.
  std::mutex broadcastMu;
  std::condition_variable broadcastReady;
  std::deque<std::string> broadcastChan;  // guarded by broadcastMu
};

Channel& channel() {
  static Channel& c = *new Channel;
  return c;
}

[[noreturn]] void foreverDoBroadcast() {
  Channel& ch = channel();
  for (;;) {
    std::string msg;
    {
      std::unique_lock lock(ch.broadcastMu);
      ch.broadcastReady.wait(lock, [&] { return !ch.broadcastChan.empty(); });
      msg = std::move(ch.broadcastChan.front());
      ch.broadcastChan.pop_front();
    }
    // Send to a copy of the set: a connection joining or leaving meanwhile waits for no
    // send, and Send itself only queues on the connection's own thread.
    std::vector<std::shared_ptr<http::WebSocket>> targets;
    {
      std::scoped_lock lock(ch.clientsMu);
      targets.reserve(ch.clients.size());
      for (const auto& [conn, on] : ch.clients) targets.push_back(conn);
    }
    for (const auto& conn : targets) conn->Send(msg);
  }
}

}  // namespace

std::string PlainForm(const nlohmann::json& msg) {
  std::string out = "map[";
  const char* sep = "";
  for (auto it = msg.begin(); it != msg.end(); ++it) {  // keys in ascending order
    out += sep;
    out += it.key();
    out += ':';
    out += it->is_string() ? it->get<std::string>() : it->dump();
    sep = " ";
  }
  return out + "]";
}

void Broadcast(const nlohmann::json& msg) {
  log().info("~~> {}", PlainForm(msg));
  std::string text = http::EncodeJSON(msg);
  text.pop_back();  // one frame holds the JSON text without a line feed
  Channel& ch = channel();
  {
    std::scoped_lock lock(ch.broadcastMu);
    ch.broadcastChan.push_back(std::move(text));
  }
  ch.broadcastReady.notify_one();
}

void WebSocketAPI(const std::shared_ptr<http::WebSocket>& conn) {
  const std::string addr = conn->RemoteAddr();
  Channel& ch = channel();
  {
    std::scoped_lock lock(ch.clientsMu);
    ch.clients[conn] = true;
  }
  log().info("+++ {}", addr);
  // Whatever way this ends, the connection leaves the set first, then the removal is logged.
  struct Leave {
    Channel& ch;
    const std::shared_ptr<http::WebSocket>& conn;
    const std::string& addr;
    ~Leave() {
      {
        std::scoped_lock lock(ch.clientsMu);
        ch.clients.erase(conn);
      }
      log().info("xxx {}", addr);
    }
  } leave{ch, conn, addr};

  util::Error err = conn->ReadMessage();
  log().error("!!! {}", err);
}

void WebSocketRoute(http::Context& c) { http::ServeWebSocket(c, WebSocketAPI); }

void onCompressStart(const task::TaskManager::Image& img) {
  Broadcast({{"event", "COMPRESS_START"}, {"id", img->ID}});
}

void onCompressSuccess(const task::TaskManager::Image& img) {
  std::int64_t size = 0;
  {
    std::scoped_lock lock(*img);
    size = img->CompressedSize();
  }
  Broadcast({{"event", "COMPRESS_SUCCESS"}, {"id", img->ID}, {"compressedSize", size}});
}

void onCompressFailed(const task::TaskManager::Image& img, const util::Error& err) {
  Broadcast({{"event", "COMPRESS_FAILED"}, {"id", img->ID}, {"error", err.message()}});
}

void InitWebSocket() {
  log();
  channel();
  std::thread(foreverDoBroadcast).detach();
  task::TaskManager& m = task::Manager();
  m.OnCompressStart = onCompressStart;
  m.OnCompressSuccess = onCompressSuccess;
  m.OnCompressFailed = onCompressFailed;
}

}  // namespace web
