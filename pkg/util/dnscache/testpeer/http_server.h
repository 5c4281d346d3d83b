#pragma once

// A scriptable plain-HTTP server for tests (an HTTP DNS service): one thread per connection,
// keep-alive, replies chosen per request by the test. Slow replies wait at most until the
// server is destroyed, so no test can hang on it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/time/duration.h"

namespace dnscache::testpeer {

struct HttpReply {
  int status = 200;
  std::string body;
  // Extra header fields, for example {"Location", "/d?dn=x"}.
  std::vector<std::pair<std::string, std::string>> headers;
  // Without a declared length the body ends when the server closes the connection.
  bool declareLength = true;
  // A wait before the status line is sent.
  platform::Duration delayHead{0};
  // A wait after the head and the first half of the body, before the rest.
  platform::Duration delayBody{0};
};

class HttpServer {
 public:
  // The reply to one request, from its target (path and query, as sent).
  using Handler = std::function<HttpReply(const std::string& target)>;

  // Listens on 127.0.0.1 on a port of the system's choice.
  static platform::Result<std::unique_ptr<HttpServer>> Start(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string Url(const std::string& path) const;
  // The targets of the requests received so far, in order.
  std::vector<std::string> Targets() const;

 private:
  explicit HttpServer(Handler handler) : handler_(std::move(handler)) {}
  void acceptLoop();
  void serve(int fd);
  // Waits for d, or less when the server is being destroyed; false in that case.
  bool pause(platform::Duration d);

  Handler handler_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<std::thread> connThreads_;
  std::vector<int> connFds_;
  std::vector<std::string> targets_;
};

}  // namespace dnscache::testpeer
