#include "pkg/util/dnscache/dnscache.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "pkg/util/dnscache/internal.h"
#include "pkg/util/dnscache/texts.h"
#include "platform/format/format.h"
#include "platform/log/log.h"

namespace dnscache {

const std::string_view kDefaultHttpDnsUrlFormat = DRAVLIK_DEFAULT_HTTP_DNS_URL_FORMAT;
const std::string_view kDefaultFirstDnsServer = DRAVLIK_DEFAULT_FIRST_DNS_SERVER;

namespace {

using platform::Context;
using platform::Error;
using platform::Result;

// The text settings change rarely and are read once per lookup or connection; one small
// lock is plenty and keeps every read consistent.
struct TextSettings {
  std::mutex mu;
  std::string httpDnsUrlFormat;
  std::string firstDnsServer;
  std::string resolvConfPath;
  std::string resolverServers;
};

TextSettings& textSettings() {
  static TextSettings s;
  return s;
}

std::atomic<bool> mustByHttpDnsSetting{false};

// A lock whose wait may end at a deadline, for std::unique_lock. Made of a mutex and a
// condition variable rather than a std::timed_mutex: g++ 12's ThreadSanitizer does not see
// timed_mutex's deadline-bounded lock (pthread_mutex_clocklock), so it would report every
// unlock as one of an unlocked mutex and miss what the lock orders.
class DeadlineMutex {
 public:
  void lock() {
    std::unique_lock guard(mu_);
    free_.wait(guard, [&] { return !held_; });
    held_ = true;
  }
  template <class Clock, class Dur>
  bool try_lock_until(const std::chrono::time_point<Clock, Dur>& deadline) {
    std::unique_lock guard(mu_);
    if (!free_.wait_until(guard, deadline, [&] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard guard(mu_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;
};

// Serialises every resolution. Held across network exchanges, always by a blocking call on a
// plain thread; waited for no longer than the caller's deadline.
DeadlineMutex resolveLock;

// The callback holder: replaced and read atomically, never under a lock.
std::atomic<std::shared_ptr<const fResolveCallback>> resolveCallback;

// The DNS cache: host name, exactly as dialled, to the addresses found for it. No expiry and
// nothing is ever removed; look-ups share the lock, stores take it alone.
class HostCache {
 public:
  std::vector<std::string> Get(const std::string& host) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(host);
    return it == entries_.end() ? std::vector<std::string>{} : it->second;
  }
  void Set(const std::string& host, std::vector<std::string> list) {
    std::unique_lock lock(mu_);
    entries_.insert_or_assign(host, std::move(list));
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::vector<std::string>> entries_;
};

HostCache& hostCache() {
  static HostCache cache;
  return cache;
}

// The HTTP DNS client, with no time-out until the first lookup sets one. Its transport never
// resolves through the cache, so a resolution cannot start another one. Made on first use,
// which also keeps it clear of the order in which static objects of other files are made.
struct HttpDnsClient {
  std::mutex mu;
  platform::http::Client client{directHttpTransport(), platform::Duration(0)};
};

HttpDnsClient& httpDnsClient() {
  static HttpDnsClient c;
  return c;
}

}  // namespace

std::string getSettingWithDefault(std::string setting, std::string_view defaultValue) {
  if (!setting.empty()) return setting;
  return std::string(defaultValue);
}

std::string httpDnsUrlFormat() {
  std::lock_guard lock(textSettings().mu);
  return textSettings().httpDnsUrlFormat;
}

std::string firstDnsServer() {
  std::lock_guard lock(textSettings().mu);
  return textSettings().firstDnsServer;
}

bool mustByHttpDns() { return mustByHttpDnsSetting.load(); }

std::string resolvConfPath() {
  std::lock_guard lock(textSettings().mu);
  return textSettings().resolvConfPath;
}

void setResolvConfPath(std::string path) {
  std::lock_guard lock(textSettings().mu);
  textSettings().resolvConfPath = std::move(path);
}

std::string resolverServers() {
  std::lock_guard lock(textSettings().mu);
  return textSettings().resolverServers;
}

void setResolverServers(std::string servers) {
  std::lock_guard lock(textSettings().mu);
  textSettings().resolverServers = std::move(servers);
}

void SetHttpDnsUrlFormat(std::string format) {
  std::lock_guard lock(textSettings().mu);
  textSettings().httpDnsUrlFormat = std::move(format);
}

void SetFirstDnsServer(std::string host) {
  std::lock_guard lock(textSettings().mu);
  textSettings().firstDnsServer = std::move(host);
}

void SetMustByHttpDns(bool must) { mustByHttpDnsSetting.store(must); }

void SetResolveCallback(fResolveCallback callback) {
  if (!callback) {
    resolveCallback.store(nullptr);
    return;
  }
  resolveCallback.store(std::make_shared<const fResolveCallback>(std::move(callback)));
}

std::vector<std::string> loadEntry(const std::string& host) { return hostCache().Get(host); }

void storeEntry(const std::string& host, std::vector<std::string> list) {
  hostCache().Set(host, std::move(list));
}

void onResolve(const std::string& host, const std::vector<std::string>& list, const Error& err) {
  std::shared_ptr<const fResolveCallback> callback = resolveCallback.load();
  if (callback && *callback) (*callback)(host, list, err);
}

namespace {

// ResolveAddr, telling through `resolved` whether the cache lacked the name when first asked:
// the dial then waited for a resolution (its own, or one that ran meanwhile), which is what a
// traced dial reports as its name resolution.
Result<std::string> resolveAddr(const Context& ctx, std::string_view addr, bool& resolved) {
  auto split = platform::net::SplitHostPort(addr);
  if (!split.ok()) return split.error();
  const auto& [host, port] = *split;
  auto& log = platform::log::StandardLogger();

  if (platform::net::IP::Parse(host)) {
    log.Debugf(texts::kDirect, host);
    return std::string(addr);
  }

  if (auto list = loadEntry(host); !list.empty()) {
    log.Debugf(texts::kCacheLoad, host, platform::List{list});
    return platform::net::JoinHostPort(list.front(), port);
  }

  resolved = true;
  // The wait for the lock counts against the caller's deadline. When it passes first, the
  // resolution goes on without the lock: both lookups then fail at once, without a network
  // exchange, so nothing needs serialising.
  std::unique_lock lock(resolveLock, std::defer_lock);
  if (ctx.Deadline()) {
    (void)lock.try_lock_until(*ctx.Deadline());
  } else {
    lock.lock();
  }

  if (auto list = loadEntry(host); !list.empty()) {
    log.Debugf(texts::kCacheLoadAgain, host, platform::List{list});
    return platform::net::JoinHostPort(list.front(), port);
  }

  auto byHttp = ResolveHostByHttpDns(ctx, host);
  if (byHttp.ok()) {
    storeEntry(host, *byHttp);
    log.Infof(texts::kResolveSuccess, host, texts::kByHttpDns, platform::List{*byHttp});
    onResolve(host, *byHttp, Error{});
    return platform::net::JoinHostPort(byHttp->front(), port);
  }
  log.Warnf(texts::kResolveFailed, host, texts::kByHttpDns, byHttp.error());
  if (mustByHttpDns()) {
    onResolve(host, {}, byHttp.error());
    return byHttp.error();
  }

  auto byStd = ResolveHostByStdDns(ctx, host);
  if (byStd.ok()) {
    storeEntry(host, *byStd);
    log.Infof(texts::kResolveSuccess, host, texts::kByStdDns, platform::List{*byStd});
    onResolve(host, *byStd, Error{});
    return platform::net::JoinHostPort(byStd->front(), port);
  }
  log.Warnf(texts::kResolveFailed, host, texts::kByStdDns, byStd.error());
  onResolve(host, {}, byStd.error());
  return byStd.error();
}

}  // namespace

Result<std::string> ResolveAddr(const Context& ctx, std::string_view addr) {
  bool resolved = false;
  return resolveAddr(ctx, addr, resolved);
}

namespace {

// The settings of directHttpTransport; NewHttpTransport changes only how it dials.
platform::http::TransportOptions directTransportOptions() {
  platform::http::TransportOptions opts;
  opts.maxIdleConns = kMaxIdleConns;
  opts.idleConnTimeout = platform::Duration(0);
  opts.tlsHandshakeTimeout = kTlsHandshakeTimeout;
  opts.proxy = platform::http::ProxyFromEnvironment;
  opts.dial = nullptr;  // the platform's default dialer
  return opts;
}

}  // namespace

std::shared_ptr<platform::http::Transport> directHttpTransport() {
  return std::make_shared<platform::http::Transport>(directTransportOptions());
}

platform::http::TransportOptions NewHttpTransportOptions() {
  platform::http::TransportOptions opts = directTransportOptions();
  opts.dial = CachedDial(kDialTimeout);
  opts.resolve = ResolveAddr;
  return opts;
}

std::shared_ptr<platform::http::Transport> NewHttpTransport() {
  return std::make_shared<platform::http::Transport>(NewHttpTransportOptions());
}

platform::http::Client httpDnsClientWithTimeout(platform::Duration timeout) {
  HttpDnsClient& c = httpDnsClient();
  std::lock_guard lock(c.mu);
  c.client.timeout = timeout;
  return c.client;
}

namespace {

Result<platform::net::TcpSocket> dialCached(platform::Duration connectTimeout, const Context& ctx,
                                            boost::asio::io_context& ioc, std::string_view network,
                                            std::string_view addr) {
  bool resolved = false;
  platform::Trace* trace = ctx.GetTrace();
  // The lookups' own connections are not the request's: they report to nobody.
  auto ipAddr = trace ? resolveAddr(ctx.WithTrace(nullptr), addr, resolved)
                      : resolveAddr(ctx, addr, resolved);
  if (trace && resolved) trace->ResolveEnded(ipAddr.ok());
  if (!ipAddr.ok()) return ipAddr.error();
  return platform::net::Dialer{connectTimeout}.Dial(ctx, ioc, network, *ipAddr);
}

}  // namespace

platform::net::DialFunc CachedDial(platform::Duration connectTimeout) {
  return [connectTimeout](const Context& ctx, boost::asio::io_context& ioc,
                          std::string_view network, std::string_view addr) {
    return dialCached(connectTimeout, ctx, ioc, network, addr);
  };
}

Result<platform::net::TcpSocket> DialContextWithDnsCache(const Context& ctx,
                                                         boost::asio::io_context& ioc,
                                                         std::string_view network,
                                                         std::string_view addr) {
  return dialCached(kDialTimeout, ctx, ioc, network, addr);
}

}  // namespace dnscache
