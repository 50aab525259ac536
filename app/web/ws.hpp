#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "app/http/context.hpp"
#include "app/http/websocket.hpp"
#include "app/task/task_manager.hpp"
#include "app/util/error.hpp"

namespace web {

// Start-up of the event channel: starts the broadcast thread and installs the compression
// event hooks into task::Manager(), which must exist. Runs once, before serving.
void InitWebSocket();

// GET /ws: the upgrade, with WebSocketAPI as the connection's handler.
void WebSocketRoute(http::Context& c);

// One client connection, on its own thread: joins `clients`, waits for one data message or
// the end of the connection, then leaves `clients`. The channel is one-way; anything a
// client sends ends its connection.
void WebSocketAPI(const std::shared_ptr<http::WebSocket>& conn);

// Logs the event and hands it to the broadcast thread; never waits for delivery.
void Broadcast(const nlohmann::json& msg);

// The compression event hooks.
void onCompressStart(const task::TaskManager::Image& img);
void onCompressSuccess(const task::TaskManager::Image& img);  // takes the image's lock
void onCompressFailed(const task::TaskManager::Image& img, const util::Error& err);

// The "%v" form of a flat event object: map[compressedSize:1234 event:COMPRESS_SUCCESS id:7].
std::string PlainForm(const nlohmann::json& msg);

}  // namespace web
