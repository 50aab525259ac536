#pragma once

#include "app/http/context.hpp"

namespace web {

// GET /info: the liveness answer, 200 {"ack":true}.
void Info(http::Context& c);

}  // namespace web
