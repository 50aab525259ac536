#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 0;  // 0: no answer (connection closed, time-out)
  HeaderList headers;
  std::string body;
  std::string error;  // why there is no answer
  // First value of a header field, "" when absent (name compared without letter case).
  std::string Header(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// A small HTTP/1.1 client on one keep-alive connection. Every call has a deadline; a call
// that does not complete in time closes the connection and reports an error.
class HttpClient {
 public:
  explicit HttpClient(int port, std::string host = "127.0.0.1",
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Response Get(const std::string& target, const HeaderList& headers = {});
  Response Post(const std::string& target, const std::string& body, const HeaderList& headers = {});
  // Any method; for HEAD the answer's body is not read.
  Response Request(const std::string& method, const std::string& target, const std::string& body,
                   const HeaderList& headers = {});

  // Sends bytes as they are (for broken requests), then reads one answer.
  Response Raw(std::string_view bytes);
  // Sends bytes without reading anything.
  bool Send(std::string_view bytes);
  // Reads one answer from the connection.
  Response Read(bool head = false);
  // Exactly `n` bytes from the connection (fewer when it ends or the time runs out).
  std::string ReadBytes(std::size_t n);
  // Every byte the server sends until it closes the connection (or the time runs out).
  std::string ReadUntilClosed(std::chrono::milliseconds within);
  // True when the server closes the connection (reads until end of stream) within the time.
  bool WaitClosed(std::chrono::milliseconds within);
  // The local port of the connection ("host:port" the server sees as the client).
  int LocalPort() const;
  bool Connected() const;
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One-shot GET on a new connection.
Response Get(int port, const std::string& target, const HeaderList& headers = {});

}  // namespace testsupport
