#pragma once

#include <string>

#include "app/http/router.hpp"

namespace web {

// The router with the service's table of routes.
http::Router Router();

// Serves the routes on `addr` (":port", every interface) for ever. A failure to listen or
// to go on serving is raised through util::PanicIf.
void startServer(const std::string& addr);

}  // namespace web
