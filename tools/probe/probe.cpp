#include "tools/probe/probe.h"

#include <chrono>
#include <thread>

#include "pkg/util/dnscache/dnscache.h"
#include "platform/flag/flag.h"
#include "platform/format/format.h"
#include "platform/log/log.h"
#include "platform/net/net.h"

namespace probe {

using platform::Duration;
using platform::Second;

std::string host;
std::string uri;
Duration itv;
std::string method;
std::string data;
std::atomic<int32_t> task{0};

namespace {

// The options are registered before main runs, in this order.
const bool registered = [] {
  platform::flag::StringVar(&host, "host", DRAVLIK_DEFAULT_HOST, "server host");
  platform::flag::StringVar(&uri, "uri", "/api/gateway", "request uri");
  platform::flag::DurationVar(&itv, "itv", 2 * Second, "request interval");
  platform::flag::StringVar(&method, "method", "GET", "request method");
  platform::flag::StringVar(&data, "data", "", "request data");
  return true;
}();

}  // namespace

void RequestForever(Duration dialTimeout) {
  char32_t prefix = U'A' + static_cast<char32_t>(task.fetch_add(1));
  auto& log = platform::log::StandardLogger();
  log.Infof("task {} will request api with {} dial timeout", platform::Rune{prefix}, dialTimeout);
  auto c = NewHttpClient(dialTimeout);
  for (int64_t index = 0;; ++index) {
    std::string id = fmt::format("{}{}", platform::Rune{prefix}, index);
    RequestClient(*c, id);
    std::this_thread::sleep_for(itv.Std());
  }
}

std::shared_ptr<platform::http::Client> NewHttpClient(Duration dialTimeout) {
  auto tr = dnscache::NewHttpTransport();
  tr->idleConnTimeout = 1 * Second;
  tr->dial = [dialTimeout](const platform::Context& ctx, std::string_view network,
                           std::string_view addr) -> platform::Result<platform::net::Conn> {
    platform::net::Dialer dialer{dialTimeout};
    auto ipAddr = dnscache::ResolveAddr(ctx, addr);
    if (!ipAddr.ok()) return ipAddr.error();
    return dialer.DialContext(ctx, network, *ipAddr);
  };
  return std::make_shared<platform::http::Client>(tr, 10 * Second);
}

void RequestClient(platform::http::Client& c, const std::string& id) {
  std::string url = fmt::format("https://{}{}", host, uri);
  auto start = std::chrono::steady_clock::now();
  auto reqLogger = platform::log::StandardLogger().WithField("id", id);
  reqLogger.Info("begin request");
  auto took = [&] {
    return reqLogger.WithField("took", Duration(std::chrono::steady_clock::now() - start));
  };

  auto req = platform::http::NewRequest(platform::Context::Background(), method, url, data);
  if (!req.ok()) {
    took().Errorf("initialize new request failed (09902): {}", req.error());
    return;
  }
  auto resp = c.Do(*req);
  if (!resp.ok()) {
    took().Errorf("send request failed (09902): {}", resp.error());
    return;
  }
  // The whole body has been read (and the connection released) by Do; a read failure is kept
  // with the response.
  if (!resp->body.ok()) {
    took().Errorf("receive response failed (09902): {}", resp->body.error());
    return;
  }
  if (resp->status == 200) {
    took().Infof("success, got {}", *resp->body);
  } else {
    took().Errorf("got http code {} (09903), raw: {}", resp->status, *resp->body);
  }
}

}  // namespace probe
