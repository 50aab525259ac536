#include "app/web/routes.hpp"

#include "app/http/server.hpp"
#include "app/util/panic.hpp"
#include "app/web/info.hpp"
#include "app/web/task.hpp"

namespace web {

http::Router Router() {
  http::Router r;
  // The route table, in the order of registration. The WebSocket endpoint GET /ws comes
  // first; the image handlers of app/web/task.hpp (Include, Remove, Restore, Compress,
  // RegisterImages, Image) are registered after /info.
  r.GET("/info", Info);
  r.POST("/include", Include);
  r.POST("/remove", Remove);
  r.POST("/restore", Restore);
  r.POST("/compress", Compress);
  r.GET("/images", RegisterImages);
  r.GET("/image/:id/:type", Image);
  return r;
}

void startServer(const std::string& addr) { util::PanicIf(http::ListenAndServe(addr, Router())); }

}  // namespace web
