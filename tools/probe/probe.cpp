#include "tools/probe/probe.h"

#include <chrono>
#include <thread>

#include "pkg/util/dnscache/dnscache.h"
#include "platform/flag/flag.h"
#include "platform/format/format.h"
#include "platform/log/log.h"
#include "tools/probe/messages.h"

namespace probe {

using platform::Duration;
using platform::Second;

namespace {
// A task's connection closes after this long idle: not longer than the shortest interval, so
// that each probe normally opens a new connection and asks the DNS cache again.
constexpr Duration kIdleConnTimeout = 1 * Second;
// The limit on one request, from its start to the end of reading the body.
constexpr Duration kRequestTimeout = 10 * Second;
}  // namespace

std::string host;
std::string uri;
Duration itv;
std::string method;
std::string data;
std::atomic<int32_t> task{0};
bool detail = false;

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

void RequestForever(Duration dialTimeout, std::shared_ptr<platform::http::SharedTls> tls) {
  char32_t prefix = U'A' + static_cast<char32_t>(task.fetch_add(1));
  auto& log = platform::log::StandardLogger();
  log.Infof(messages::kTaskStart, platform::Rune{prefix}, dialTimeout);
  auto c = NewHttpClient(dialTimeout, std::move(tls));
  std::unique_ptr<TaskDetail> taskDetail = detail ? std::make_unique<TaskDetail>() : nullptr;
  for (int64_t index = 0;; ++index) {
    std::string id = fmt::format("{}{}", platform::Rune{prefix}, index);
    RequestClient(*c, id, taskDetail.get());
    // The pause runs the transport's io_context, so an idle connection is closed on time.
    c->Sleep(itv);
  }
}

std::shared_ptr<platform::http::Client> NewHttpClient(
    Duration dialTimeout, std::shared_ptr<platform::http::SharedTls> tls) {
  // The DNS cache's transport settings, with the task's idle time-out and its own dial time-out.
  platform::http::TransportOptions opts = dnscache::NewHttpTransportOptions();
  opts.idleConnTimeout = kIdleConnTimeout;
  opts.dial = dnscache::CachedDial(dialTimeout);
  opts.tls = std::move(tls);
  auto tr = std::make_shared<platform::http::Transport>(std::move(opts));
  auto c = std::make_shared<platform::http::Client>(tr, kRequestTimeout);
  c->maxBodySize = kMaxBody;
  return c;
}

namespace {

// A certificate record for each hop whose leaf is not the one the task saw last, through the
// request's logger.
void logCertificates(const platform::log::Entry& reqLogger, TaskDetail& detail) {
  for (const platform::http::HopTrace& hop : detail.trace) {
    if (hop.certificates.empty() || hop.certificates.front() == detail.lastLeaf) continue;
    detail.lastLeaf = hop.certificates.front();
    auto cert = platform::http::SummarizeChain(hop.certificates);
    if (cert.ok()) reqLogger.Info(CertificateMessage(*cert));
  }
}

}  // namespace

void RequestClient(platform::http::Client& c, const std::string& id, TaskDetail* detail) {
  std::string url = fmt::format("https://{}{}", host, uri);
  auto start = std::chrono::steady_clock::now();
  auto reqLogger = platform::log::StandardLogger().WithField("id", id);
  reqLogger.Info(messages::kBegin);
  // The trace's phases are measured from the same start as took, so they add up to it.
  if (detail) detail->trace.Start(start);
  auto took = [&] {
    if (!detail) {
      return reqLogger.WithField("took", Duration(std::chrono::steady_clock::now() - start));
    }
    // The request's time, not that of writing its certificate records; the trace ends at the
    // same moment, so its phases add up to took.
    const auto now = std::chrono::steady_clock::now();
    const Duration elapsed(now - start);
    detail->trace.Finish(now);
    logCertificates(reqLogger, *detail);
    return reqLogger.WithFields(DetailFields(detail->trace)).WithField("took", elapsed);
  };

  // Every way out logs exactly one outcome: a failure nobody foresaw (an exception) counts as
  // a failure to send, unless the outcome is already written.
  bool logged = false;
  try {
    auto req = platform::http::NewRequest(platform::Context::Background(), method, url, data);
    if (req.ok() && detail) req->trace = &detail->trace;
    if (!req.ok()) {
      logged = true;
      took().Errorf(messages::kInitFailed, req.error());
      return;
    }
    auto resp = c.Do(*req);
    if (!resp.ok()) {
      logged = true;
      took().Errorf(messages::kSendFailed, resp.error());
      return;
    }
    // The body has been read (and the connection released) by Do; a read failure is kept with
    // the response.
    if (!resp->body.ok()) {
      logged = true;
      took().Errorf(messages::kReceiveFailed, resp->body.error());
      return;
    }
    std::string body = std::move(*resp->body);
    if (resp->bodyTruncated) body += fmt::format("…[body cut at {} bytes]", kMaxBody);
    logged = true;
    if (resp->status == 200) {
      took().Infof(messages::kSuccess, body);
    } else {
      took().Errorf(messages::kHttpCode, resp->status, body);
    }
  } catch (const std::exception& e) {
    if (!logged) took().Errorf(messages::kSendFailed, fmt::format("internal error: {}", e.what()));
  } catch (...) {
    if (!logged) took().Errorf(messages::kSendFailed, "internal error: unknown exception");
  }
}

}  // namespace probe
