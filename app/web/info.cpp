/*
 * Answers the liveness route with a fixed JSON body and status 200.
 */
#include "app/web/info.hpp"

#include <nlohmann/json.hpp>

namespace web {

void Info(http::Context& c) { c.JSON(200, {{"ack", true}}); }

}  // namespace web
