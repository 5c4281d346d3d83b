// The real dravlik binary against broken outputs: standard output as a pipe whose reader has
// gone or that nobody reads, and a log file on a small tmpfs (in a private mount namespace, as
// root) that fills up or whose file cannot be renamed. The probe requests a local HTTPS API by
// IP literal, so nothing is resolved and no packet leaves the machine; every run is bounded and
// killed as soon as the outputs show enough.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/util/dnscache/dnscache.h"
#include "platform/context/context.h"
#include "platform/http/testing/testing.h"
#include "platform/testsupport/testsupport.h"
#include "platform/text/strings.h"
#include "tests/support/child.h"
#include "tests/support/e2e_test_util.h"

namespace {

namespace fs = std::filesystem;
namespace ht = platform::http::httptest;
using platform::testsupport::ReadFile;
using platform::testsupport::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using probe::e2e::BothTasksDid;
using probe::e2e::Child;
using probe::e2e::ChildOptions;
using probe::e2e::IpLiteralIsNeverResolved;
using probe::e2e::Outcomes;
using probe::e2e::Record;

// The complete records of a log text; `problems`, when given, gets what the strict reader finds
// wrong with it: a partial record, two merged ones, a last line without CR LF.
std::vector<Record> parseLog(const std::string& text,
                             std::vector<std::string>* problems = nullptr) {
  auto log = probe::e2e::ParseLog(text);
  if (problems != nullptr) *problems = std::move(log.problems);
  return std::move(log.records);
}

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t pos = 0; (pos = text.find(part, pos)) != std::string::npos; pos += part.size()) ++n;
  return n;
}

// A local HTTPS API answering 200 with a body of bodySize bytes, trusted through SSL_CERT_FILE.
class Api {
 public:
  explicit Api(size_t bodySize) {
    auto certs = ht::MakeTestCerts(dir_.Path(), {}, {"127.0.0.1"});
    if (!certs.ok()) {
      ADD_FAILURE() << certs.error().Message();
      return;
    }
    caFile_ = certs->caFile;
    std::string body(bodySize, 'x');
    server_ = std::make_unique<ht::TestServer>(
        ht::ServerOptions{
            .tls = true, .handshake = true, .certFile = certs->certFile, .keyFile = certs->keyFile},
        ht::Respond([body](const ht::ReceivedRequest&) { return ht::Reply(200, body); }));
  }
  bool ok() const { return server_ != nullptr; }
  std::string Host() const { return server_->Address(); }
  const std::string& CaFile() const { return caFile_; }

 private:
  TempDir dir_;
  std::string caFile_;
  std::unique_ptr<ht::TestServer> server_;
};

// The test's environment without proxy settings, with the test CA.
std::vector<std::string> probeEnv(const std::string& caFile) {
  return probe::e2e::ChildEnvironment({"SSL_CERT_FILE=" + caFile});
}

// One process, started with the given standard output and standard error descriptors and
// killed (with everything in its mount namespace) when the object goes.
std::unique_ptr<Child> startProcess(std::vector<std::string> argv, std::vector<std::string> env,
                                    int out, int err, const std::string& cwd) {
  return std::make_unique<Child>(ChildOptions{
      .argv = std::move(argv), .env = std::move(env), .cwd = cwd, .outFd = out, .errFd = err});
}

int openFile(const fs::path& p) {
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

// Polls pred every 50 ms until it holds (true) or the limit passes (false).
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (pred()) return true;
  }
  return pred();
}

// Stops every thread of the process and waits until each has stopped (so that none is inside a
// write), for at most 5 s; false when they did not all stop. Resume with SIGCONT.
bool stopAll(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  return waitFor(
      [&] {
        std::error_code ec;
        for (const auto& t : fs::directory_iterator(tasks, ec)) {
          std::string stat = ReadFile((t.path() / "stat").string());
          // "<tid> (<name>) <state> ...": the state follows the name's closing parenthesis.
          size_t close = stat.rfind(')');
          if (close == std::string::npos || close + 2 >= stat.size()) return false;
          if (stat[close + 2] != 'T' && stat[close + 2] != 't') return false;
        }
        return !ec;
      },
      5s);
}

// The log file and its backups in dir, oldest first (backup names sort by time, the current
// file comes last).
std::vector<fs::path> logFiles(const std::string& dir) {
  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("dravlik-") && name.ends_with(".log")) backups.push_back(e.path());
  }
  std::sort(backups.begin(), backups.end());
  backups.push_back(fs::path(dir) / "dravlik.log");
  return backups;
}

// The last two bytes of the file are CR LF (or it is empty or missing).
bool endsWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char tail[2];
  struct stat st {};
  bool whole = ::fstat(fd, &st) != 0 || st.st_size == 0 ||
               (st.st_size >= 2 && ::pread(fd, tail, 2, st.st_size - 2) == 2 && tail[0] == '\r' &&
                tail[1] == '\n');
  ::close(fd);
  return whole;
}

class OutputFaults : public testing::Test {
 protected:
  // Starts an API with the given body size; false (with a failure) when it cannot be used.
  bool StartApi(size_t bodySize) {
    api_ = std::make_unique<Api>(bodySize);
    if (!api_->ok()) return false;
    if (!IpLiteralIsNeverResolved(api_->Host())) {
      ADD_FAILURE() << "an IP literal would be resolved; not running the probe";
      return false;
    }
    return true;
  }
  std::vector<std::string> Args() const {
    return {DRAVLIK_BINARY, "-host", api_->Host(), "-itv", "1s"};
  }
  std::vector<std::string> Env() const { return probeEnv(api_->CaFile()); }

  TempDir work_;
  std::unique_ptr<Api> api_;
};

// ---- standard output as a pipe -------------------------------------------------------------

TEST_F(OutputFaults, StdoutAPipeWithoutReaderNeitherEndsTheProcessNorStopsTheFile) {
  ASSERT_TRUE(StartApi(4));
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  int err = openFile(work_.File("probe.err"));
  auto probe = startProcess(Args(), Env(), fds[1], err, work_.Path());
  ::close(fds[1]);
  ::close(fds[0]);  // nobody will ever read: every write to it fails with EPIPE
  ::close(err);
  const std::string log = work_.File("dravlik.log");
  EXPECT_TRUE(waitFor([&] { return BothTasksDid(parseLog(ReadFile(log)), 3); }, 45s))
      << "the file stopped: " << ReadFile(log);
  EXPECT_TRUE(probe->Alive()) << "a closed standard output ended the process";
  probe->Kill();
  std::string said = ReadFile(work_.File("probe.err"));
  EXPECT_EQ(occurrences(said, "Failed to write to console, "), 1) << said;
  EXPECT_EQ(occurrences(said, "\n"), 1) << said;
  EXPECT_NE(said.find("broken pipe"), std::string::npos) << said;
}

TEST_F(OutputFaults, StdoutAPipeNobodyReadsStopsNeitherTheTasksNorTheFileAndTellsWhatItMissed) {
  // 400-KB replies fill the pipe within a probe and the console's 3.1-MiB queue within seconds.
  ASSERT_TRUE(StartApi(400'000));
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  int err = openFile(work_.File("probe.err"));
  auto probe = startProcess(Args(), Env(), fds[1], err, work_.Path());
  ::close(fds[1]);
  ::close(err);
  const std::string log = work_.File("dravlik.log");
  // Ten answered probes per task are 8 MB, far more than the pipe and the queue hold.
  EXPECT_TRUE(waitFor([&] { return BothTasksDid(parseLog(ReadFile(log)), 10); }, 60s))
      << "the tasks or the file stopped behind the full pipe";

  // Now read: the queue drains and the console is told what it missed.
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  static const std::regex missed(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}  \[warning\]  console missed (\d+) records\r\n)");
  std::string out, notice;
  std::smatch m;
  bool told = waitFor(
      [&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
        size_t at = out.find("  [warning]  console missed ");
        if (at == std::string::npos || at < 23) return false;
        size_t end = out.find("\r\n", at);
        if (end == std::string::npos) return false;
        notice = out.substr(at - 23, end + 2 - (at - 23));
        return std::regex_match(notice, m, missed);
      },
      30s);
  ::close(fds[0]);
  probe->Kill();
  ASSERT_TRUE(told) << "no \"console missed\" record on standard output";
  EXPECT_GE(std::stoi(m[1]), 1);
  EXPECT_EQ(ReadFile(log).find("console missed"), std::string::npos)
      << "the notice is for the console alone";
}

// ---- a kill during a write ------------------------------------------------------------------

// Twenty runs, each killed with SIGKILL at a random moment (seeded): after a random wait, at the
// first sight of a record being written (the file not ending in CR LF), so that most kills cut
// a 1-MB record. Each next run continues the file (rotating it now and then): its first record
// must never run into the cut one, and no cut record may remain in the file or a backup.
TEST_F(OutputFaults, AKillDuringAWriteNeverLeavesACutOrMergedRecord) {
  ASSERT_TRUE(StartApi(1'000'000));
  std::mt19937 random(20270104);
  std::uniform_int_distribution<int> waitMs(100, 1200);
  const std::string log = work_.File("dravlik.log");
  constexpr int kRuns = 20;
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(null, 0);
  TempDir outs;
  int cut = 0;
  for (int run = 0; run < kRuns; ++run) {
    const std::string out = outs.File("run" + std::to_string(run) + ".out");
    const int outFd = openFile(out);
    ASSERT_GE(outFd, 0);
    auto probe = startProcess(Args(), Env(), outFd, null, work_.Path());
    ::close(outFd);
    // Not before the run's start record is whole (standard output gets it after the file): a
    // kill that cut it would have the next run take it away with the cut, and the count of
    // starts below could not tell that from a start that ran into a cut record.
    ASSERT_TRUE(waitFor(
        [&] {
          return ReadFile(out).find("  [info]  start connection checking\r\n") != std::string::npos;
        },
        30s))
        << "run " << run << " wrote no start record";
    const auto start = Clock::now();
    const auto from = start + std::chrono::milliseconds(waitMs(random));
    const auto until = from + 3s;
    while (Clock::now() < from) std::this_thread::sleep_for(1ms);
    while (Clock::now() < until && endsWhole(log)) {
    }
    probe->Kill();
    if (!endsWhole(log)) ++cut;
  }
  // One more run, stopped after a whole record once its own start record is written (the
  // file holds the earlier runs' from the start), so that the last file ends whole too.
  const std::string lastOut = outs.File("last.out");
  const int lastFd = openFile(lastOut);
  ASSERT_GE(lastFd, 0);
  auto last = startProcess(Args(), Env(), lastFd, null, work_.Path());
  ::close(lastFd);
  ASSERT_TRUE(waitFor(
      [&] {
        return ReadFile(lastOut).find("  [info]  start connection checking\r\n") !=
               std::string::npos;
      },
      30s));
  last->StopAfterWholeRecord(log);
  ::close(null);
  std::cout << cut << " of " << kRuns << " kills cut a record\n";
  EXPECT_GE(cut, 1) << "no kill cut a record: nothing was shown";

  int starts = 0, outcomes = 0;
  for (const fs::path& f : logFiles(work_.Path())) {
    const std::string text = ReadFile(f.string());
    std::vector<std::string> problems;
    auto records = parseLog(text, &problems);
    EXPECT_THAT(problems, testing::IsEmpty()) << f.filename() << " holds a cut or merged record";
    starts += occurrences(text, "  [info]  start connection checking\r\n");
    outcomes += Outcomes(records, 'A') + Outcomes(records, 'B');
  }
  EXPECT_EQ(starts, kRuns + 1) << "a run's first record ran into the cut one before it";
  EXPECT_GE(outcomes, kRuns);
}

// ---- the log file on a small tmpfs, as root ------------------------------------------------

// Runs the probe in a private mount namespace with a tmpfs of `size` on <work>/mnt, after
// `prepare` (shell commands run in it). Its files are read through /proc/<pid>/root.
class InMountNamespace : public OutputFaults {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace and a tmpfs";
    if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "no private mount namespace can be made here";
    }
    mnt_ = work_.File("mnt");
    fs::create_directory(mnt_);
  }

  std::unique_ptr<Child> Start(const std::string& size, const std::string& prepare) {
    std::vector<std::string> argv = {"/usr/bin/unshare",
                                     "-m",
                                     "--propagation",
                                     "private",
                                     "/bin/sh",
                                     "-c",
                                     "mount -t tmpfs -o size=" + size +
                                         " tmpfs \"$1\" && cd \"$1\" && " + prepare +
                                         " && shift && exec \"$@\"",
                                     "sh",
                                     mnt_.string()};
    for (const std::string& a : Args()) argv.push_back(a);
    int out = openFile(work_.File("probe.out"));
    int err = openFile(work_.File("probe.err"));
    auto p = startProcess(argv, Env(), out, err, work_.Path());
    ::close(out);
    ::close(err);
    return p;
  }
  // A file on the tmpfs, as the probe sees it.
  fs::path Inside(const Child& p, const std::string& name) const {
    return fs::path("/proc") / std::to_string(p.Pid()) / "root" / mnt_.relative_path() / name;
  }
  std::string Stdout() const { return ReadFile(work_.File("probe.out")); }
  std::string Stderr() const { return ReadFile(work_.File("probe.err")); }

  fs::path mnt_;
};

TEST_F(InMountNamespace, AFullDiskLeavesOnlyWholeRecordsAndTheConsoleGoesOn) {
  // 8-KB replies fill the 64-KB tmpfs within a few seconds.
  ASSERT_TRUE(StartApi(8'000));
  auto probe = Start("64k", "true");
  std::string text;
  bool goesOn = waitFor(
      [&] {
        if (!probe->Alive()) return false;
        text = ReadFile(Inside(*probe, "dravlik.log").string());
        auto onFile = parseLog(text);
        auto onConsole = parseLog(Stdout());
        // The file has stopped taking replies; the console has at least two more per task.
        return occurrences(Stderr(), "Failed to write to log, ") >= 4 &&
               Outcomes(onConsole, 'A') >= Outcomes(onFile, 'A') + 2 &&
               Outcomes(onConsole, 'B') >= Outcomes(onFile, 'B') + 2;
      },
      60s);
  probe->Kill();
  EXPECT_TRUE(goesOn) << "stderr: " << Stderr().substr(0, 2000);
  ASSERT_FALSE(text.empty());
  std::vector<std::string> problems;
  auto records = parseLog(text, &problems);
  EXPECT_THAT(problems, testing::IsEmpty())
      << "a partial or merged record in the file; it ends: "
      << text.substr(text.size() > 300 ? text.size() - 300 : 0);
  EXPECT_TRUE(text.ends_with("\r\n"));
  EXPECT_GE(records.size(), 2u);
  // The file's own write failed (part of a record, or none, went in), not its rotation.
  EXPECT_NE(Stderr().find("Failed to write to log, write dravlik.log: "), std::string::npos)
      << Stderr().substr(0, 2000);
}

// After the first refused write, the file is read at 20 moments while the probe runs (each with
// the probe stopped, so that no write is under way): it holds only whole records every time, and
// the probe goes on being refused meanwhile.
TEST_F(InMountNamespace, AFullDiskNeverShowsPartOfARecordWhileTheProbeRuns) {
  // 8-KB replies fill the 64-KB tmpfs within a few seconds.
  ASSERT_TRUE(StartApi(8'000));
  auto probe = Start("64k", "true");
  ASSERT_TRUE(waitFor([&] { return occurrences(Stderr(), "Failed to write to log, ") >= 1; }, 60s))
      << "the disk never filled: " << Stderr().substr(0, 2000);
  const int refusedBefore = occurrences(Stderr(), "Failed to write to log, ");
  for (int moment = 0; moment < 20; ++moment) {
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(probe->Alive());
    ASSERT_TRUE(stopAll(probe->Pid())) << "the probe's threads did not stop";
    const std::string text = ReadFile(Inside(*probe, "dravlik.log").string());
    ::kill(probe->Pid(), SIGCONT);
    std::vector<std::string> problems;
    parseLog(text, &problems);
    EXPECT_THAT(problems, testing::IsEmpty())
        << "moment " << moment << ": part of a record in the file; it ends: "
        << text.substr(text.size() > 300 ? text.size() - 300 : 0);
    EXPECT_TRUE(text.ends_with("\r\n")) << "moment " << moment;
  }
  probe->Kill();
  EXPECT_GT(occurrences(Stderr(), "Failed to write to log, "), refusedBefore)
      << "no write was refused while the file was read";
  EXPECT_NE(Stderr().find("Failed to write to log, write dravlik.log: no space left on device"),
            std::string::npos)
      << Stderr().substr(0, 2000);
}

struct BlockedRenameCase {
  const char* what;
  const char* prepare;
};

void PrintTo(const BlockedRenameCase& c, std::ostream* os) { *os << c.what; }

class BlockedRename : public InMountNamespace,
                      public testing::WithParamInterface<BlockedRenameCase> {};

// The log file was last written two days ago, so the first record rotates it, and the rename
// fails: the records go into the current file, and the rename is tried at most once a second.
TEST_P(BlockedRename, RecordsStillGoToTheFileAndTheConsole) {
  ASSERT_TRUE(StartApi(4));
  const auto started = Clock::now();
  auto probe = Start("16m", GetParam().prepare);
  std::string text;
  bool written = waitFor(
      [&] {
        text = ReadFile(Inside(*probe, "dravlik.log").string());
        return BothTasksDid(parseLog(text), 3);
      },
      45s);
  std::vector<std::string> names;
  if (fs::exists(Inside(*probe, ""))) {
    for (const auto& e : fs::directory_iterator(Inside(*probe, ""))) {
      names.push_back(e.path().filename().string());
    }
  }
  probe->Kill();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started);
  EXPECT_TRUE(written) << "the file got: " << text << "\nstderr: " << Stderr().substr(0, 2000);
  EXPECT_TRUE(BothTasksDid(parseLog(Stdout()), 3)) << Stdout().substr(0, 2000);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dravlik.lock", "dravlik.log"}))
      << "no backup can have been made";
  const int reports = occurrences(Stderr(), "Failed to write to log, can't rename log file: ");
  EXPECT_GE(reports, 1) << Stderr();
  EXPECT_LE(reports, seconds.count() + 2) << "renames tried more than once a second";
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlockedRename,
    testing::Values(BlockedRenameCase{"an append-only log file",
                                      "touch -d '2 days ago' dravlik.log && chattr +a dravlik.log"},
                    BlockedRenameCase{
                        "an immutable directory",
                        "touch dravlik.lock && touch -d '2 days ago' dravlik.log && chattr +i ."}),
    [](const testing::TestParamInfo<BlockedRenameCase>& info) {
      return info.index == 0 ? std::string("AppendOnlyFile") : std::string("ImmutableDirectory");
    });

}  // namespace
