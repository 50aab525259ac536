// Process entry: puts the pieces together in start-up order and hands the main thread to
// the HTTP service.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/cfg/cfg.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/log.hpp"
#include "app/util/panic.hpp"
#include "app/task/task_manager.hpp"
#include "app/web/routes.hpp"
#include "app/web/ws.hpp"
#include "server/flags.hpp"

namespace {

// Ends the process at once. The registry's scheduler and the broadcast thread run for the
// life of the process and use process-wide objects: running the static destructors under
// them (a plain return from main) could crash or hang the exit.
[[noreturn]] void exitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

[[noreturn]] void fatal(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  exitNow(2);
}

}  // namespace

int main(int argc, char** argv) {
  // 1. Configuration defaults, from the environment.
  conf::cfg& cfg = conf::Config();

  // 2. Module loggers: each module keeps its own static handle; the entry's comes last.
  static const logging::Logger log("main");

  // 3. The image registry with its waiting queue; its scheduler loop starts now.
  task::InitManager();

  // 4. The WebSocket side: its broadcast thread, and its event hooks in the registry.
  web::InitWebSocket();

  // 5. The logging back-end.
  try {
    logging::Setup(cfg.Debug);
  } catch (const util::Panic& p) {
    fatal(p.what());
  }

  // 6. The command line.
  server::FlagsResult parsed = server::ParseFlags(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.ok) {
    std::string text = parsed.error.empty() ? "" : parsed.error + "\n";
    std::fputs((text + server::Usage(argc > 0 ? argv[0] : "vesk")).c_str(), stderr);
    exitNow(2);
  }
  const server::Flags& flags = parsed.flags;
  if (!flags.binDir.empty()) cfg.BinDir = flags.binDir;
  if (!flags.cacheDir.empty()) cfg.CacheDir = flags.cacheDir;

  // 7. The start-up lines, from their own thread.
  std::thread startupLog([port = flags.port, shown = conf::GoSyntax(cfg)] {
    log.notice("{}", shown);
    log.notice("Server Starting...");
    log.notice("port={}", port);
  });

  // 8. The HTTP service on the main thread, for ever.
  try {
    web::startServer(fmt::format(":{}", flags.port));
  } catch (const util::Panic& p) {
    startupLog.join();
    fatal(p.what());
  }
  startupLog.join();
  exitNow(0);
}
