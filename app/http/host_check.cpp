/*
 * Decides whether a request's Host and Origin headers are acceptable. HostOf reduces a Host value
 * or URL authority to a lower-cased host. IsLoopbackHost and IsIPLiteral classify that host, and
 * HostCheck compares it with the lower-cased own names its constructor keeps. Refusal checks Host
 * first, and checks Origin only after Host passed.
 */
#include "app/http/host_check.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace http {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// `name` must be given in lower case, because header names are lower-cased before the comparison.
// `present` tells an absent header from an empty one.
std::string headerOf(const Request& req, std::string_view name, bool& present) {
  present = false;
  for (const auto& [k, v] : req.headers) {
    if (lower(k) == name) {
      present = true;
      return v;
    }
  }
  return "";
}

// The address inside brackets, "" when `host` is not a bracketed literal.
std::string unbracket(std::string_view host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return "";
  return std::string(host.substr(1, host.size() - 2));
}

}  // namespace

std::string HostOf(std::string_view authority) {
  if (authority.empty()) return "";
  std::string_view host = authority;
  if (authority.front() == '[') {
    // A bracketed literal keeps its brackets, and only nothing or a port may follow ']'.
    // "[::1]:8080" gives "[::1]", while "[::1]x" gives "".
    auto close = authority.find(']');
    if (close == std::string_view::npos) return "";
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return "";
    host = authority.substr(0, close + 1);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (authority.find(':') != colon) return "";  // a bare IPv6 address is not a valid authority
    host = authority.substr(0, colon);
  }
  if (host.empty()) return "";
  for (char c : host) {
    // Spaces, control bytes, '/' and '@' are refused, so "a b" and "user@localhost" both give "".
    if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == '@') return "";
  }
  return lower(host);
}

bool IsIPLiteral(std::string_view host) {
  unsigned char buf[16];
  std::string v6 = unbracket(host);
  if (!v6.empty()) return inet_pton(AF_INET6, v6.c_str(), buf) == 1;
  return inet_pton(AF_INET, std::string(host).c_str(), buf) == 1;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "localhost.") return true;
  unsigned char buf[16];
  std::string v6 = unbracket(host);
  if (!v6.empty()) {
    if (inet_pton(AF_INET6, v6.c_str(), buf) != 1) return false;
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(buf, buf + 16, loop)) return true;
    return std::equal(buf, buf + 12, mapped) && buf[12] == 127;  // ::ffff:127.0.0.0/104
  }
  if (inet_pton(AF_INET, std::string(host).c_str(), buf) != 1) return false;
  return buf[0] == 127;
}

// Each name is stored in lower case and again with a trailing dot, so "Desk-1" matches both
// "desk-1" and "desk-1."; empty names are dropped.
HostCheck::HostCheck(std::vector<std::string> ownNames) {
  for (auto& n : ownNames) {
    std::string l = lower(n);
    if (l.empty()) continue;
    ownNames_.push_back(l);
    if (l.back() != '.') ownNames_.push_back(l + ".");
  }
}

HostCheck HostCheck::ForThisMachine() {
  char name[256] = {};
  // The last byte stays zero, so the name is terminated even when it is cut short. When the name
  // can't be read, only loopback hosts and IP literals pass.
  if (gethostname(name, sizeof(name) - 1) != 0) return HostCheck({});
  return HostCheck({name});
}

bool HostCheck::AllowedHost(std::string_view hostHeader) const {
  std::string host = HostOf(hostHeader);
  if (host.empty()) return false;
  if (IsLoopbackHost(host) || IsIPLiteral(host)) return true;
  return std::find(ownNames_.begin(), ownNames_.end(), host) != ownNames_.end();
}

bool HostCheck::AllowedOrigin(std::string_view origin, std::string_view hostHeader) const {
  if (origin == "null") return false;
  auto sep = origin.find("://");
  if (sep == std::string_view::npos) return true;  // not a web origin
  std::string scheme = lower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") return true;
  std::string_view authority = origin.substr(sep + 3);
  // The authority ends at the first '/', '?' or '#', and any user info up to the last '@' is
  // dropped.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string host = HostOf(authority);
  if (host.empty()) return false;
  if (IsLoopbackHost(host)) return true;
  return IsIPLiteral(host) && host == HostOf(hostHeader);
}

std::string HostCheck::Refusal(const Request& req) const {
  bool hasHost = false, hasOrigin = false;
  std::string host = headerOf(req, "host", hasHost);
  // Browsers always send Host; a client that sends none is not a web page.
  if (hasHost && !AllowedHost(host)) return "host \"" + host + "\" is not allowed";
  // With no Host header, `host` is "", so an IP-literal origin can't match it and only loopback
  // origins pass.
  std::string origin = headerOf(req, "origin", hasOrigin);
  if (hasOrigin && !AllowedOrigin(origin, host)) return "origin \"" + origin + "\" is not allowed";
  return "";
}

}  // namespace http
