/*
 * Tests the Host allow-list, the Origin rules and the refusal texts of HostCheck, using tables of
 * headers.
 */
#include "app/http/host_check.hpp"

#include <gtest/gtest.h>

namespace {

// A POST request that carries only the given headers; Refusal reads nothing but the headers.
http::Request request(std::vector<std::pair<std::string, std::string>> headers) {
  http::Request r;
  r.method = "POST";
  r.path = "/include";
  r.headers = std::move(headers);
  return r;
}

TEST(HostCheck, HostAllowList) {
  // The own name is given as "Desk-1" but matched in lower case, with or without a trailing dot.
  http::HostCheck check({"Desk-1"});
  struct Case {
    const char* host;
    bool allowed;
  };
  // Loopback names and addresses, any IP literal and the own name pass. Names that only begin like
  // an allowed one are refused, as are a bare IPv6 address, broken brackets, spaces and user info.
  const Case cases[] = {
      {"localhost", true},          {"localhost:8080", true},   {"LOCALHOST.:8080", true},
      {"127.0.0.1:8080", true},     {"127.8.9.10", true},       {"[::1]:8080", true},
      {"[::1]", true},              {"[::ffff:127.0.0.1]:80", true},
      {"192.168.1.20:8080", true},  {"[fe80::1]:8080", true},   {"10.0.0.1", true},
      {"desk-1:8080", true},        {"desk-1.", true},
      {"evil.example:8080", false}, {"evil.example", false},    {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false}, {"sub.localhost", false}, {"desk-1.evil.example", false},
      {"", false},                  {"::1", false},             {"[::1", false},
      {"[::1]x", false},            {"a b", false},             {"user@localhost", false},
  };
  for (const Case& c : cases) EXPECT_EQ(check.AllowedHost(c.host), c.allowed) << c.host;
}

TEST(HostCheck, OriginRules) {
  http::HostCheck check({"desk-1"});
  struct Case {
    const char* origin;
    const char* host;
    bool allowed;
  };
  // A web origin must be loopback or the very IP that the Host header names. "null" and an empty
  // authority are refused, and non-web schemes pass.
  const Case cases[] = {
      {"null", "localhost:8080", false},
      {"https://example.com", "localhost:8080", false},
      {"http://example.com:8080", "127.0.0.1:8080", false},
      {"http://localhost:3000", "localhost:8080", true},
      {"http://127.0.0.1:5173", "localhost:8080", true},
      {"http://[::1]:3000", "[::1]:8080", true},
      {"HTTPS://LOCALHOST", "localhost:8080", true},
      {"ws://localhost:9", "localhost:8080", true},
      {"wss://evil.example", "localhost:8080", false},
      {"http://192.168.1.20:3000", "192.168.1.20:8080", true},  // the page on the address it asks
      {"http://192.168.1.21:3000", "192.168.1.20:8080", false},
      {"http://desk-1:3000", "desk-1:8080", false},  // a name can be re-pointed: only loopback and IPs
      {"http://localhost.evil.example", "localhost:8080", false},
      {"http://", "localhost:8080", false},
      {"file://", "localhost:8080", true},
      {"app://desktop-ui", "localhost:8080", true},
      {"chrome-extension://abc", "localhost:8080", true},
  };
  for (const Case& c : cases) EXPECT_EQ(check.AllowedOrigin(c.origin, c.host), c.allowed) << c.origin << " " << c.host;
}

TEST(HostCheck, RefusalNamesWhatWasRefused) {
  // There are no own names, so only loopback and IP-literal hosts pass.
  http::HostCheck check({});
  EXPECT_EQ(check.Refusal(request({{"Host", "localhost:8080"}})), "");
  EXPECT_EQ(check.Refusal(request({})), "");  // no Host: not a browser
  // The lower-case header name "host" is found too, and the refusal quotes the header's value.
  EXPECT_EQ(check.Refusal(request({{"host", "evil.example:8080"}})), "host \"evil.example:8080\" is not allowed");
  EXPECT_EQ(check.Refusal(request({{"Host", "localhost:8080"}, {"Origin", "null"}})), "origin \"null\" is not allowed");
  EXPECT_EQ(check.Refusal(request({{"Host", "localhost:8080"}, {"Origin", "file://"}})), "");
}

}  // namespace
