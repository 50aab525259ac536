#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/http/context.hpp"

namespace http {

// Keeps web pages out of a server that runs on the user's desktop. A page in the user's
// browser can send requests here (a form POST needs no preflight) and, through DNS
// rebinding, read the answers; the Host and Origin headers tell such requests apart.
//
// Host: a loopback name or address, any IP literal (the UI may reach the server by address
// from another machine), or one of this machine's own names; with or without a port.
// Origin (when sent): "null" is refused; an http, https, ws or wss origin must name a
// loopback host or the IP literal the request was sent to; other schemes (the desktop UI
// engine's file: or app-specific pages) pass.
class HostCheck {
 public:
  // `ownNames`: this machine's host names, compared without letter case.
  explicit HostCheck(std::vector<std::string> ownNames);
  // With this machine's host name.
  static HostCheck ForThisMachine();

  // "" when the request may pass; otherwise why it is refused, for the log.
  std::string Refusal(const Request& req) const;

  bool AllowedHost(std::string_view hostHeader) const;
  bool AllowedOrigin(std::string_view origin, std::string_view hostHeader) const;

 private:
  std::vector<std::string> ownNames_;
};

// The host part of a Host header or URL authority, lower-cased, without port; IPv6
// literals keep their brackets. "" when it is malformed.
std::string HostOf(std::string_view authority);
bool IsLoopbackHost(std::string_view host);
bool IsIPLiteral(std::string_view host);

}  // namespace http
