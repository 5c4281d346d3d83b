// The two ends of a soak run of the probe (scripts/perf/soak.sh):
//
//   dravlik-soak peer DIR SECONDS   the API for gateway.test on 127.0.0.1:8443 and an HTTP DNS
//                                   service on 119.29.29.29:80 naming 127.0.0.1, for SECONDS;
//                                   writes DIR/ca.pem (trust it with SSL_CERT_FILE); prints
//                                   each phase with its own threads and VmSize
//   dravlik-soak check DIR          reads every log file in DIR (backups and .gz included) and
//                                   checks the records the probe left there
//
// The API changes its behaviour every 30 s, round after round: a 200 with a 200-KB body (so the
// file rotates), 503, a response that stalls past the 10-s deadline, a body that stalls half
// way, a gzip-encoded body, a chain of redirects, and small keep-alive answers. The peer is only
// for a private network namespace: 119.29.29.29 must be an address on `lo`.
//
// The check fails (status 1, one line per fault) when a task's ids have a gap or a repeat, a
// begin has no outcome or two, a line is not a whole record or a continuation of one, a record
// was cut or merged into another, or a record does not end in CR LF.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pkg/util/dnscache/testpeer/http_dns.h"
#include "platform/gzip/gzip.h"
#include "platform/http/testing/testing.h"
#include "tests/support/e2e_test_util.h"

namespace {

namespace httptest = platform::http::httptest;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum class Phase { kBigBody, kStatus503, kStallResponse, kStallBody, kGzip, kRedirects, kKeepAlive };
constexpr Phase kPhases[] = {Phase::kBigBody,  Phase::kStatus503, Phase::kStallResponse,
                             Phase::kStallBody, Phase::kGzip,     Phase::kRedirects,
                             Phase::kKeepAlive};
constexpr const char* kPhaseNames[] = {"200 with a 200-KB body", "503", "response stalls",
                                       "body stalls",            "gzip", "redirect chain",
                                       "keep-alive"};
constexpr auto kPhaseLength = std::chrono::seconds(30);

// "Threads" and "VmSize" of the process's /proc/self/status: its live threads, and its address
// space, which also shows threads that ended but were never joined (their stacks stay mapped).
std::string selfThreadsAndVmSize() {
  std::ifstream in("/proc/self/status");
  std::string line, threads = "?", vmSize = "?";
  while (std::getline(in, line)) {
    auto value = [&](const char* key) {
      std::string v = line.substr(std::strlen(key));
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    };
    if (line.starts_with("Threads:")) threads = value("Threads:");
    if (line.starts_with("VmSize:")) vmSize = value("VmSize:");
  }
  return fmt::format("peer threads {}, VmSize {}", threads, vmSize);
}

// Serves requests by the phase current when each request arrives.
void serve(httptest::ServerConn& c, const Clock::time_point start, const std::string& bigBody) {
  while (auto req = c.ReadRequest()) {
    const size_t n = static_cast<size_t>((Clock::now() - start) / kPhaseLength) % std::size(kPhases);
    switch (kPhases[n]) {
      case Phase::kBigBody:
        if (!c.Write(httptest::Reply(200, bigBody))) return;
        break;
      case Phase::kStatus503:
        if (!c.Write(httptest::Reply(503, "upstream unavailable\nretry later"))) return;
        break;
      case Phase::kStallResponse:
        c.Hold();
        return;
      case Phase::kStallBody:
        c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{\"status\":");
        c.Hold();
        return;
      case Phase::kGzip:
        if (!c.Write(httptest::Reply(200, httptest::Gzip("{\"status\":\"ok\",\"gzip\":true}"),
                                     "Content-Encoding: gzip\r\n"))) {
          return;
        }
        break;
      case Phase::kRedirects: {
        // /r3 -> /r2 -> /r1 -> /r0 -> the answer.
        int hop = 4;
        if (req->target.starts_with("/r")) hop = std::atoi(req->target.c_str() + 2);
        std::string reply = hop > 0 ? httptest::Reply(302, "", fmt::format("Location: /r{}\r\n", hop - 1))
                                    : httptest::Reply(200, "{\"status\":\"ok\",\"redirected\":4}");
        if (!c.Write(reply)) return;
        break;
      }
      case Phase::kKeepAlive:
        if (!c.Write(httptest::Reply(200, "{\"status\":\"ok\"}"))) return;
        break;
    }
  }
}

int peer(const std::string& dir, double seconds) {
  auto certs = httptest::MakeTestCerts(dir, {"gateway.test"}, {"127.0.0.1"});
  if (!certs.ok()) {
    std::fprintf(stderr, "dravlik-soak: %s\n", certs.error().Message().c_str());
    return 1;
  }
  httptest::ServerOptions dnsOptions = dnscache::testpeer::PlainHttp();
  dnsOptions.ip = "119.29.29.29";
  dnsOptions.port = 80;
  httptest::TestServer httpDns(dnsOptions,
                               dnscache::testpeer::HttpDnsHandler([](const std::string&) {
                                 return dnscache::testpeer::HttpReply{200, "127.0.0.1"};
                               }));

  std::string bigBody(200 * 1024, 'x');
  for (size_t i = 0; i < bigBody.size(); i += 100) bigBody[i] = '\n';
  const auto start = Clock::now();
  httptest::ServerOptions o;
  o.certFile = certs->certFile;
  o.keyFile = certs->keyFile;
  o.port = 8443;
  httptest::TestServer api(o, [&](httptest::ServerConn& c) { serve(c, start, bigBody); });

  std::printf("ready\n");
  std::fflush(stdout);
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(seconds));
  size_t shown = SIZE_MAX;
  while (Clock::now() < end) {
    const size_t n = static_cast<size_t>((Clock::now() - start) / kPhaseLength) % std::size(kPhases);
    if (n != shown) {
      std::printf("%s (%s)\n", kPhaseNames[n], selfThreadsAndVmSize().c_str());
      std::fflush(stdout);
      shown = n;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("done (%s)\n", selfThreadsAndVmSize().c_str());
  return 0;
}

// The log files of DIR, oldest first: backups by name (their names sort by time), then the
// current file.
std::vector<fs::path> logFiles(const fs::path& dir) {
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("dravlik-") &&
        (name.ends_with(".log") || name.ends_with(".log.gz"))) {
      backups.push_back(e.path());
    }
  }
  std::sort(backups.begin(), backups.end());
  if (fs::exists(dir / "dravlik.log")) backups.push_back(dir / "dravlik.log");
  return backups;
}

struct Checker {
  // Per task letter: the next index expected.
  std::map<char, long> next;
  // Ids that began and have no outcome yet.
  std::map<std::string, int> open;
  long records = 0, begins = 0, outcomes = 0, faults = 0;
  std::string where;

  const std::regex id{R"(^([A-Z])(\d+)$)"};
  const std::regex outcome{
      R"(^(success, got |got http code \d+ \(09903\), raw: |send request failed \(09902\): |receive response failed \(09902\): |initialize new request failed \(09902\): ))"};

  void fault(const std::string& what) {
    ++faults;
    if (faults <= 50) std::printf("%s: %s\n", where.c_str(), what.c_str());
  }

  // One record; a body with line breaks makes its message span lines.
  void record(const probe::e2e::Record& r) {
    ++records;
    const std::string first = r.message.substr(0, std::min(r.message.find('\n'), size_t{120}));
    auto idField = r.fields.find("id");
    std::smatch m;
    const bool hasId = idField != r.fields.end() && std::regex_match(idField->second, m, id);
    const bool hasTook = r.fields.count("took") == 1;
    if (r.message == "begin request") {
      if (!hasId || hasTook || r.fields.size() != 1) {
        fault("a begin record that is not one whole line: " + first);
        return;
      }
      ++begins;
      const char task = m[1].str()[0];
      const long index = std::stol(m[2]);
      auto [it, added] = next.try_emplace(task, 0);
      if (index != it->second) {
        fault(fmt::format("task {} began {} where {} was next", task, index, it->second));
      }
      it->second = index + 1;
      if (open.count(idField->second)) fault("id " + idField->second + " began twice");
      open[idField->second] = 1;
      return;
    }
    if (std::regex_search(first, outcome)) {
      if (!hasId || !hasTook || r.fields.size() != 2) {
        fault("an outcome record cut or merged: " + first);
        return;
      }
      ++outcomes;
      if (open.erase(idField->second) == 0) {
        fault("an outcome for " + idField->second + " that has no open begin");
      }
      return;
    }
    if (r.message.find('\n') != std::string::npos) {
      fault("a record other than an outcome spans lines: " + first);
    }
  }

  void file(const fs::path& path) {
    where = path.filename().string();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      fault("cannot open");
      return;
    }
    std::string data(std::istreambuf_iterator<char>(in), {});
    if (path.extension() == ".gz") {
      auto plain = platform::gzip::Decompress(data);
      if (!plain.ok()) {
        fault(fmt::format("read error: {}", plain.error()));
        return;
      }
      data = std::move(*plain);
    }
    // Only the current file may end in a record still being written when the probe stopped.
    auto log = probe::e2e::ParseLog(
        data, {.partialTail = path.filename() == "dravlik.log", .multiline = true});
    for (const std::string& problem : log.problems) fault(problem);
    for (const auto& r : log.records) record(r);
  }
};

int check(const std::string& dir) {
  Checker c;
  auto files = logFiles(dir);
  for (const auto& f : files) c.file(f);
  c.where = dir;
  // The probe was stopped from outside: each task may have one request in flight.
  std::map<char, int> inFlight;
  for (const auto& [id, _] : c.open) {
    if (++inFlight[id[0]] > 1) c.fault("id " + id + " never got an outcome");
  }
  std::printf("files %zu, records %ld, begins %ld, outcomes %ld, in flight at the end %zu, tasks",
              files.size(), c.records, c.begins, c.outcomes, c.open.size());
  for (const auto& [task, n] : c.next) std::printf(" %c:%ld", task, n);
  std::printf(", faults %ld\n", c.faults);
  return c.faults == 0 && c.begins > 0 ? 0 : 1;
}

int usage(std::FILE* to) {
  std::fprintf(to,
               "usage: dravlik-soak peer DIR SECONDS\n"
               "       dravlik-soak check DIR\n");
  return to == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) return usage(stdout);
    if (args.size() == 3 && args[0] == "peer") {
      char* end = nullptr;
      const double seconds = std::strtod(args[2].c_str(), &end);
      if (*end != '\0' || !(seconds > 0)) return usage(stderr);
      return peer(args[1], seconds);
    }
    if (args.size() == 2 && args[0] == "check") return check(args[1]);
    return usage(stderr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "dravlik-soak: %s\n", e.what());
    return 1;
  }
}
