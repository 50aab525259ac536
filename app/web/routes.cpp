/*
 * Builds the HTTP router with its host guard and table of routes, and runs the server with it.
 */
#include "app/web/routes.hpp"

#include "app/http/server.hpp"
#include "app/util/panic.hpp"
#include "app/web/info.hpp"
#include "app/web/task.hpp"
#include "app/web/ws.hpp"

namespace web {

http::Router Router() {
  http::Router r;
  r.Guard(http::HostCheck::ForThisMachine());
  // The route table, in the order of registration.
  r.GET("/ws", WebSocketRoute);
  r.GET("/info", Info);
  r.POST("/include", Include);
  r.POST("/remove", Remove);
  r.POST("/restore", Restore);
  r.POST("/compress", Compress);
  r.GET("/images", RegisterImages);
  // ":id" and ":type" are the path parameters that Image reads with Param.
  r.GET("/image/:id/:type", Image);
  return r;
}

// ListenAndServe's result goes to PanicIf, which raises it when it is a set error and otherwise
// returns.
void startServer(const std::string& addr) { util::PanicIf(http::ListenAndServe(addr, Router())); }

}  // namespace web
