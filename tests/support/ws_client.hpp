#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/http_client.hpp"

namespace testsupport {

// A WebSocket client on Beast for tests. Every call has a deadline.
class WsClient {
 public:
  // Connects to ws://127.0.0.1:port/ws and completes the handshake with these headers
  // (an Origin by default).
  explicit WsClient(int port, const HeaderList& headers = {{"Origin", "http://localhost:3000"}},
                    const std::string& target = "/ws");
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool Connected() const;
  const std::string& Error() const;  // why it is not connected, or the last failure
  int LocalPort() const;

  // The next message; nullopt when none arrives in time or the connection ended
  // (Closed() then tells). A read that timed out stays pending for the next call.
  std::optional<std::string> Read(std::chrono::milliseconds within = std::chrono::seconds(10));
  bool LastWasText() const;
  bool Closed() const;
  // The close code the server sent, 0 when none.
  int CloseCode() const;
  int PongsSeen() const;

  bool SendText(const std::string& text);
  bool Ping();
  bool Close();
  // Writes bytes on the connection as they are (e.g. a frame without a mask).
  bool SendRaw(std::string_view bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testsupport
