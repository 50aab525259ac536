// Start-up, command line, logging and the basic routes of the real server binary.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/http_client.hpp"
#include "tests/support/server_process.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::HttpClient;
using testsupport::Response;
using testsupport::RunServer;
using testsupport::ServerProcess;

// Fragments the usage text must contain. Each is searched on its own, so their order and spacing
// in the output are not checked.
const char* const kUsageLines[] = {"-port int", "server port (default 8080)", "-binDir string",
                                   "dir for image processing executables", "-cacheDir string",
                                   "dir for image backup and thumbnails"};

// The rfind(..., 0) == 0 test is a prefix check: the error must be the very first thing on stderr,
// followed by a newline. Help requests have no error line but must still exit 2 and print the
// usage.
TEST(StartUp, CommandLineFailuresExitWithStatus2BeforeServing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" for the help request
  };
  const Case cases[] = {
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-h"}, ""},
      {{"-help"}, ""},
  };
  for (const auto& c : cases) {
    // Printed once so every failing expectation names the case it came from.
    std::string shown = ::testing::PrintToString(c.args);
    auto r = RunServer(c.args);
    EXPECT_EQ(r.status, 2) << shown;
    if (!c.error.empty()) {
      EXPECT_EQ(r.err.rfind(c.error + "\n", 0), 0u) << shown << ": " << r.err;
    }
    for (const char* line : kUsageLines) EXPECT_NE(r.err.find(line), std::string::npos) << shown << ": " << line;
    EXPECT_EQ(r.out, "") << shown;  // nothing started, nothing logged
  }
}

TEST(StartUp, ListenFailuresExitWithStatus2AndNameTheAddress) {
  // Hold a port on every interface, as another server would.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Clearing IPV6_V6ONLY makes the socket hold the port for IPv4 as well as IPv6.
  int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // Port 0 in the zeroed address lets the kernel choose one; getsockname then reads the chosen
  // port back.
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::string port = std::to_string(ntohs(a.sin6_port));

  auto taken = RunServer({"-port", port});
  EXPECT_EQ(taken.status, 2);
  // Only the text up to "bind: " is matched, so the system's error wording after it may vary.
  EXPECT_NE(taken.err.find("listen tcp :" + port + ": bind: "), std::string::npos) << taken.err;
  ::close(fd);

  // 70000 is above 65535, the largest TCP port, so the address itself is rejected.
  auto impossible = RunServer({"-port", "70000"});
  EXPECT_EQ(impossible.status, 2);
  EXPECT_NE(impossible.err.find("address 70000: invalid port"), std::string::npos) << impossible.err;
}

// The NOTICE lines of logger "main": green, time, location, level, sequence, module.
std::regex noticeLine(const std::string& message) {
  // The message is spliced in unescaped, so callers pass it already in regex syntax. " +" allows
  // padding of varying width before "|", and [0-9a-f]{3,} takes a sequence of at least three hex
  // digits.
  return std::regex("^\x1b\\[32m\\d\\d:\\d\\d:\\d\\d\\.\\d{3} server\\.cpp:\\d+ +\\| NOTI [0-9a-f]{3,}\x1b\\[0m \\|       main "
                    "\xE2\x96\xB6 " +
                    message + "$");
}

TEST(StartUp, LogsConfigurationAndPortThenServes) {
  // -binDir is given as a separate value and -cacheDir in "=" form. The logged BinDir is
  // /opt/tools even though GOPATH is set.
  ServerProcess p({"-binDir", "/opt/tools", "-cacheDir=/var/cache/v"}, {{"GOPATH", "/opt/gp/"}});
  ASSERT_TRUE(p.Start()) << p.Failure();
  // The port line is the last of the three notices, so once it shows, stdout can be read once and
  // hold all of them.
  auto port = p.WaitForLog(std::regex("port=" + std::to_string(p.Port()) + "$"));
  ASSERT_TRUE(port) << p.Stdout();
  std::string out = p.Stdout();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (l.find("NOTI") != std::string::npos) lines.push_back(l);
  }
  ASSERT_EQ(lines.size(), 3u) << out;
  EXPECT_TRUE(std::regex_search(lines[0], noticeLine(
                                              R"(&conf\.cfg\{CacheDir:"/var/cache/v", BinDir:"/opt/tools", Debug:false\})")))
      << lines[0];
  EXPECT_TRUE(std::regex_search(lines[1], noticeLine(R"(Server Starting\.\.\.)"))) << lines[1];
  EXPECT_TRUE(std::regex_search(lines[2], noticeLine("port=" + std::to_string(p.Port())))) << lines[2];
  // Sequence numbers count up from 001 without gaps.
  EXPECT_NE(lines[0].find(" NOTI 001\x1b[0m"), std::string::npos) << lines[0];
  EXPECT_NE(lines[2].find(" NOTI 003\x1b[0m"), std::string::npos) << lines[2];
}

TEST(StartUp, DefaultsAndEmptyOptionValues) {
  // Empty -binDir/-cacheDir keep the defaults; BinDir comes from GOPATH; the port may be
  // written in hexadecimal and is logged in decimal.
  int free = testsupport::FreePort();
  char hex[32];
  snprintf(hex, sizeof hex, "0x%X", free);
  // GOPATH is erased from the child's environment (nullopt), and vesk_debug is set but empty,
  // which leaves Debug false.
  ServerProcess p({}, {{"GOPATH", std::nullopt}, {"vesk_debug", ""}});
  // Spawn, not Start, because Start would add its own -port first. "-cacheDir" followed by ""
  // passes the empty value as a separate argument. For example, free port 8080 is passed as
  // "0x1F90", and the log must say port=8080.
  p.Spawn({std::string("-port=") + hex, "-binDir=", "-cacheDir", ""});
  ASSERT_TRUE(p.WaitForLog(std::regex("port=" + std::to_string(free) + "$"))) << p.Stdout() << p.Stderr();
  EXPECT_NE(p.Stdout().find(R"(&conf.cfg{CacheDir:"/tmp", BinDir:"src", Debug:false})"), std::string::npos) << p.Stdout();
  // Polled on fresh connections, since the log line alone does not show that requests are answered
  // yet.
  EXPECT_TRUE(testsupport::WaitFor([&] { return testsupport::Get(free, "/info").status == 200; })) << p.Stderr();
}

// The port the system picks is not logged, so the test can only see "port=0" and check that
// WaitExit still returns -1 after 200 ms.
TEST(StartUp, PortZeroServesOnAFreePortAndLogsZero) {
  ServerProcess p;
  p.Spawn({"-port", "0"});
  ASSERT_TRUE(p.WaitForLog(std::regex("port=0$"))) << p.Stdout() << p.Stderr();
  EXPECT_EQ(p.WaitExit(200ms), -1) << p.Stderr();  // still serving
}

TEST(StartUp, DebugModeAppendsEveryLineToTheLogFileBeforeStandardOutput) {
  const std::string logFile = "/tmp/log.txt";
  // Gives 0 when the file is missing. The size taken before the run lets later checks look only at
  // the bytes appended after it.
  auto sizeOf = [&] {
    std::ifstream f(logFile, std::ios::binary | std::ios::ate);
    return f ? static_cast<std::int64_t>(f.tellg()) : std::int64_t{0};
  };
  std::int64_t before = sizeOf();
  ServerProcess p({}, {{"vesk_debug", "0"}});  // any non-empty value switches debug on
  ASSERT_TRUE(p.Start()) << p.Failure();
  std::string portLine = "port=" + std::to_string(p.Port());
  ASSERT_TRUE(p.WaitForLog(std::regex(portLine + "$"))) << p.Stdout();
  EXPECT_NE(p.Stdout().find("Debug:true}"), std::string::npos) << p.Stdout();
  std::string appended = testsupport::ReadFile(logFile).substr(static_cast<size_t>(before));
  // Other programs may write to the same file: look only for this run's lines.
  EXPECT_NE(appended.find(portLine + "\n"), std::string::npos);
  EXPECT_NE(appended.find("Debug:true}"), std::string::npos);

  // Each line reaches the file first: once a request line shows on standard output, the
  // file already holds it.
  HttpClient c(p.Port());
  int local = c.LocalPort();
  ASSERT_EQ(c.Get("/info").status, 200);
  std::string mark = "127.0.0.1:" + std::to_string(local) + " | GET \"/info\"";
  ASSERT_TRUE(p.WaitForLog(std::regex(std::regex_replace(mark, std::regex(R"([.|/\\"])"), R"(\$&)"))));
  // Read right after the stdout match; finding the mark already in the file is what shows the file
  // was written first.
  EXPECT_NE(testsupport::ReadFile(logFile).substr(static_cast<size_t>(before)).find(mark), std::string::npos);

  // A second run appends to the same file.
  std::int64_t middle = sizeOf();
  // Restart picks a new port. The first run's line must still lie after `before` and the second
  // after `middle`, which shows appending rather than truncation.
  ASSERT_TRUE(p.Restart()) << p.Failure();
  std::string secondPort = "port=" + std::to_string(p.Port());
  ASSERT_TRUE(p.WaitForLog(std::regex(secondPort + "$")));
  std::string all = testsupport::ReadFile(logFile);
  EXPECT_GE(static_cast<std::int64_t>(all.size()), middle);
  EXPECT_NE(all.find(portLine + "\n", static_cast<size_t>(before)), std::string::npos);
  EXPECT_NE(all.find(secondPort + "\n", static_cast<size_t>(middle)), std::string::npos);
}

// One server is shared by every ServerTest test: started once per suite and killed when deleted.
// Its stdout gathers all tests' lines, so log searches include the client's local port to match
// only their own request.
class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->Start()) << server_->Failure();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ServerProcess* server_;
};
ServerProcess* ServerTest::server_ = nullptr;

TEST_F(ServerTest, InfoAnswersAck) {
  HttpClient c(server_->Port());
  Response r = c.Get("/info");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "{\"ack\":true}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  // The request line of the router's logger, through the same writer as the log.
  std::string addr = "127\\.0\\.0\\.1:" + std::to_string(c.LocalPort());
  // The client port in the pattern ties the matched line to this connection.
  EXPECT_TRUE(server_->WaitForLog(std::regex(R"(^\[HTTP\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \| +\S+ \| )" + addr +
                                             R"( \| GET "/info"$)")))
      << server_->Stdout();
}

TEST_F(ServerTest, UnknownRoutesAndMethods) {
  HttpClient c(server_->Port());
  // For HEAD the client does not read a body, so the body check is skipped for it.
  for (const char* method : {"POST", "HEAD", "OPTIONS", "PUT", "DELETE"}) {
    Response r = c.Request(method, "/info", "");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.Header("Content-Type"), "text/plain") << method;
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r.body, "404 page not found") << method;
    }
  }
  // GET on paths that are unknown or routed only for other methods, such as /include, which takes
  // POST below, answers 404.
  for (const char* target : {"/", "/nothing", "/include", "/images/1", "/info/x"}) {
    Response r = c.Get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found") << target;
  }
}

TEST_F(ServerTest, TrailingSlashRedirects) {
  HttpClient c(server_->Port());
  // A GET with a trailing slash gets a 301 to the path without it.
  Response r = c.Get("/info/");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/info");
}

}  // namespace

namespace {

TEST_F(ServerTest, PostRedirectKeepsTheMethod) {
  HttpClient c(server_->Port());
  // POST gets 307 rather than 301, which per HTTP keeps the method and body when the client
  // follows the redirect.
  Response r = c.Post("/include/", "{\"paths\":[]}");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.Header("Location"), "/include");
}

TEST_F(ServerTest, BindingFailureAnswers500ReportsAndKeepsServing) {
  HttpClient c(server_->Port());
  std::string local = std::to_string(c.LocalPort());
  // Numbers where the binding fails: the server answers 500 with an empty body and logs a recovery
  // line instead of dying.
  Response bad = c.Post("/remove", R"({"ids":[1,2]})");
  EXPECT_EQ(bad.status, 500) << bad.error;
  EXPECT_EQ(bad.body, "");
  EXPECT_TRUE(server_->WaitForLog(std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[Recovery\] Panic recovery -> .+)")))
      << server_->Stdout();
  // The same connection goes on; a key in capitals binds like the lower-case one.
  Response ok = c.Post("/remove", R"({"IDS":["no-such-image"]})");
  EXPECT_EQ(ok.status, 200) << ok.error;
  EXPECT_EQ(ok.body, "{\"success\":true}\n");
  // Waiting for this request's line first makes sure the count below is not taken before the log
  // is written.
  ASSERT_TRUE(server_->WaitForLog(std::regex(":" + local + R"( \| POST "/remove"$)")));
  // Only the request that completed has a request line.
  std::istringstream in(server_->Stdout());
  int lines = 0;
  for (std::string l; std::getline(in, l);) {
    if (l.find(":" + local + " | POST \"/remove\"") != std::string::npos) ++lines;
  }
  // One line: the request that answered 500 left none.
  EXPECT_EQ(lines, 1) << server_->Stdout();
}

}  // namespace
