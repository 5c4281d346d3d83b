// Records per second through the whole logging path: standard logger -> LogFormatter ->
// fan-out writer -> rotating file (1 MB, so rotations are included) + /dev/null, side by side
// with spdlog's rotating file sink flushing every record and formatting the same line.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <benchmark/benchmark.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "pkg/util/logger/logger.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBody =
    R"({"code":0,"msg":"ok","data":{"region":"cn-east","ts":1702650000}})";

// Each Write makes a real system call, so the second output costs a kernel call per record, as the
// flushed /dev/null sink does in BM_Spdlog.
class DevNull : public platform::Writer {
 public:
  DevNull() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~DevNull() override { ::close(fd_); }
  platform::WriteResult Write(std::string_view p) override {
    ssize_t n = ::write(fd_, p.data(), p.size());
    if (n < 0) return {0, platform::Error::FromErrno(errno, "write", "/dev/null")};
    return {n, {}};
  }

 private:
  int fd_;
};

// Clears what an interrupted run left behind, so that each run starts with no log files to append
// to or rotate.
fs::path freshDir(const char* name) {
  fs::path dir = fs::temp_directory_path() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The library may call this several times while it searches for an iteration count, so every call
// sets up its own directory and output and takes them down again, outside the timed loop.
void BM_Dravlik(benchmark::State& state) {
  fs::path dir = freshDir("dravlik-bench-ours");
  auto& l = platform::log::StandardLogger();
  // The 1 and 5 match the 1024 * 1024 bytes and 5 files given to spdlog's rotating sink; change
  // them together or the two sides rotate differently.
  auto out = logger::SetRotateOutputTo(l, (dir / "dravlik.log").string(), "debug", 1, 5,
                                       std::make_shared<DevNull>());
  platform::Duration took(123'456'789);
  for (auto _ : state) {
    l.WithField("id", "A17").WithField("took", took).Infof("success, got {}", kBody);
  }
  state.SetItemsProcessed(state.iterations());
  // The file is closed before its directory is removed.
  out.rotating->Close();
  fs::remove_all(dir);
}

void BM_Spdlog(benchmark::State& state) {
  fs::path dir = freshDir("dravlik-bench-spdlog");
  auto rotating = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
      (dir / "dravlik.log").string(), 1024 * 1024, 5);
  auto devnull = std::make_shared<spdlog::sinks::basic_file_sink_mt>("/dev/null");
  spdlog::logger lg("bench", {rotating, devnull});
  // The logger gives each sink its own clone of this formatter, so the line is formatted once per
  // sink.
  lg.set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%Y-%m-%d %H:%M:%S.%e  [%l]  %v", spdlog::pattern_time_type::local, "\r\n"));
  lg.set_level(spdlog::level::debug);
  // Trace is the lowest level, so every record triggers a flush of both sinks; otherwise buffering
  // would batch the writes.
  lg.flush_on(spdlog::level::trace);
  platform::Duration took(123'456'789);
  for (auto _ : state) {
    // The id and duration are formatted into the message itself, standing in for the WithField
    // calls in BM_Dravlik.
    lg.info("success, got {}  |  id={},took={}", kBody, "A17", platform::FormatDuration(took));
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(dir);
}

// Items per second are computed from wall time, so time spent waiting on file writes counts as
// well.
BENCHMARK(BM_Dravlik)->UseRealTime();
BENCHMARK(BM_Spdlog)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
