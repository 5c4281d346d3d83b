// New-connection HTTPS GETs to a local TLS server: our client against libcurl with the same TLS
// settings (TLS 1.2+, peer and host verification against the same test CA, no session reuse,
// HTTP/1.1, gzip accepted). Reports the median wall and CPU time of one request; CPU time is
// the requesting thread's, so the in-process server's work is not counted.
//
//   http_bench --benchmark_counters_tabular=true

#include <curl/curl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/http/http.h"
#include "platform/http/testing/testing.h"
#include "platform/testsupport/testsupport.h"

namespace {

namespace ht = platform::http::httptest;
using platform::testsupport::TempDir;
// Iterations(kRequests) fixes the sample count, so the library runs no calibration passes. With
// three repetitions each client makes 600 requests, and each reported median covers 200 of them.
constexpr int kRequests = 200;

// Member order matters: members are destroyed in reverse, so the server goes before the directory
// holding its certificate and key.
struct Peer {
  TempDir dir;
  ht::TestCerts certs;
  std::unique_ptr<ht::TestServer> server;
  // SSL_CERT_FILE must be set before a client builds its TLS context: BM_Ours names no CA file of
  // its own, while BM_Curl passes the same one through CURLOPT_CAINFO.
  Peer() {
    certs = *ht::MakeTestCerts(dir.Path(), {"good.test"}, {});
    ::setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
    server = std::make_unique<ht::TestServer>(
        ht::ServerOptions{
            .tls = true, .handshake = true, .certFile = certs.certFile, .keyFile = certs.keyFile},
        ht::Respond([](const ht::ReceivedRequest&) { return ht::Reply(200, "{\"ok\":true}"); }));
  }
  // The host has to be the certificate's name, or host verification fails. Neither client looks it
  // up: BM_Ours overrides the dial and BM_Curl pins the address.
  std::string Url() const { return "https://good.test:" + std::to_string(server->Port()) + "/api"; }
};

// Built on the first call and shared by both benchmarks and all their repetitions, so certificate
// creation and server start stay outside the timed loops.
Peer& peer() {
  static Peer p;
  return p;
}

double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Takes a copy because sorting reorders it. An even count yields the upper middle value, not an
// average: 200 samples give index 100, the 101st smallest. An empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs `request` once per iteration, timing each one, and reports the medians in microseconds.
template <class F>
void measure(benchmark::State& state, F&& request) {
  std::vector<double> wall, cpu;
  for (auto _ : state) {
    auto w0 = std::chrono::steady_clock::now();
    double c0 = threadCpuSeconds();
    // One failure ends the run before the counters are set, so no median is drawn from a partial
    // set.
    if (!request()) {
      state.SkipWithError("request failed");
      return;
    }
    // The CPU interval lies inside the wall interval, so wall time also includes the two CPU clock
    // reads. Seconds become microseconds: 0.0015 s is stored as 1500.
    cpu.push_back((threadCpuSeconds() - c0) * 1e6);
    wall.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - w0).count());
  }
  state.counters["median_wall_us"] = median(wall);
  state.counters["median_cpu_us"] = median(cpu);
}

void BM_Ours(benchmark::State& state) {
  Peer& p = peer();
  platform::http::TransportOptions opts;
  opts.maxIdleConns = 0;  // every request on a new connection
  opts.proxy = nullptr;
  const std::string to = p.server->Address();
  // Ignores the address asked for and connects to the test server, while the URL keeps good.test
  // for verification. The 2 s here and the client's 10 s correspond to the 2000 ms and 10000 ms
  // given to libcurl.
  opts.dial = [to](const platform::Context& ctx, boost::asio::io_context& ioc,
                   std::string_view network, std::string_view) {
    return platform::net::Dialer{2 * platform::Second}.Dial(ctx, ioc, network, to);
  };
  auto transport = std::make_shared<platform::http::Transport>(std::move(opts));
  platform::http::Client client(transport, 10 * platform::Second);
  const std::string url = p.Url();
  measure(state, [&] {
    auto req = platform::http::NewRequest(platform::Context::Background(), "GET", url);
    auto resp = client.Do(*req);
    return resp.ok() && resp->status == 200 && resp->body.ok();
  });
}

// libcurl treats any return value other than size * n as a write error and aborts the transfer.
// Zeros of the same length are stored in place of the data.
size_t discard(char*, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(size * n, '\0');
  return size * n;
}

void BM_Curl(benchmark::State& state) {
  Peer& p = peer();
  CURL* curl = curl_easy_init();
  const std::string url = p.Url();
  curl_slist* resolve = curl_slist_append(
      nullptr, ("good.test:" + std::to_string(p.server->Port()) + ":127.0.0.1").c_str());
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_CAINFO, p.certs.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  // The easy handle is kept for all iterations, so both options are set: this one closes the
  // connection after a transfer, the next refuses to pick up an existing one.
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  // The pattern matches every host, so proxy variables in the environment have no effect.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  measure(state, [&] {
    // The string outlives the iteration; without this, bodies would pile up over the run.
    body.clear();
    long code = 0;
    bool ok = curl_easy_perform(curl) == CURLE_OK;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return ok && code == 200;
  });
  curl_slist_free_all(resolve);
  curl_easy_cleanup(curl);
}

BENCHMARK(BM_Ours)
    ->Iterations(kRequests)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
BENCHMARK(BM_Curl)
    ->Iterations(kRequests)
    ->Repetitions(3)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Written out instead of BENCHMARK_MAIN so that libcurl's global setup comes before any
  // benchmark, and so before the server starts, and its cleanup after the last easy handle is
  // gone.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  curl_global_cleanup();
  return 0;
}
