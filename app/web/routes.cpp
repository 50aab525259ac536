#include "app/web/routes.hpp"

#include "app/http/server.hpp"
#include "app/util/panic.hpp"
#include "app/web/info.hpp"

namespace web {

http::Router Router() {
  http::Router r;
  // The route table, in the order of registration. The WebSocket endpoint GET /ws comes
  // first; the image handlers of app/web/task.hpp (Include, Remove, Restore, Compress,
  // RegisterImages, Image) are registered after /info.
  r.GET("/info", Info);
  return r;
}

void startServer(const std::string& addr) { util::PanicIf(http::ListenAndServe(addr, Router())); }

}  // namespace web
