// dravlik: tells, for as long as it runs, whether this machine can reach the API.

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <fmt/format.h>

#include "pkg/util/logger/logger.h"
#include "platform/filelock/filelock.h"
#include "platform/flag/flag.h"
#include "platform/io/io.h"
#include "platform/log/log.h"
#include "platform/pages/pages.h"
#include "tools/probe/messages.h"
#include "tools/probe/probe.h"

// The console's queue holds both tasks' largest records: a reply body cut at kMaxBody and the
// rest of its line.
static_assert(probe::kMaxBody + 4096 <= logger::kLargestRecord);
static_assert(std::size(probe::kTaskDialTimeouts) == 2);

int main(int argc, char** argv) {
  using platform::Second;
  // Before anything runs: the libraries' symbols bound now, not on each first call (which
  // would read back the tables dropped below).
  platform::pages::RestartWithSymbolsBound(argv);
#ifdef __GLIBC__
  // One malloc arena for the whole process instead of one per thread: the tasks' threads
  // allocate a few hundred blocks per request, mostly served by the per-thread caches, and a
  // heap kept for each of them held memory that the other could have used.
  mallopt(M_ARENA_MAX, 1);
  // Blocks of 128 KB and more (reply bodies, decompression buffers) get mappings of their own,
  // given back when freed, always: by default the first such block freed raises that limit to
  // its size, and later big bodies are then cut out of the heap, whose top a small block left
  // behind keeps from shrinking, so that resident memory crept up with every big reply.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
  // What the loader read to start the program (symbol and relocation tables, the blocks of
  // code around them) would otherwise stay resident for as long as it runs; what the probe
  // uses comes back on first use.
  platform::pages::DropReadOnlyPages();
  // A console that is closed or stalled is an error for the log's console writer, never a
  // signal that ends the process or a window selection that holds it.
  platform::PrepareConsole();
  // Two loggers meet here: the process-wide structured logger that every record goes through,
  // and the rotating file writer (quillorant) that the output set-up puts under it.
  platform::log::Logger& log = platform::log::StandardLogger();

  // Only one copy per working directory. The lock is held by the open file until the process
  // ends; nothing ever releases it.
  static platform::filelock::FileLock lock("dravlik.lock");
  if (platform::Error lockErr = lock.TryLock()) {
    log.Error("dravlik: failed to acquire lock, only one instance is allowed > " +
              lockErr.Message());
    return 0;
  }

  platform::flag::Parse(argc, argv);
  if (probe::itv < Second) probe::itv = Second;
  // After the command line, so that -h and the parser's errors come first.
  auto detail = probe::DetailSetting(std::getenv(probe::kDetailVariable));
  if (!detail.ok()) {
    platform::Stderr()->Write(detail.error().Message() + "\n");
    return 2;
  }
  probe::detail = *detail;

  std::shared_ptr<quillorant::Logger> rotating =
      logger::SetRotateOutput(log, "dravlik.log", "debug", 0, 50).rotating;
  log.Info(probe::messages::kStart);
  log.Infof(probe::messages::kWillMake, probe::method, probe::host, probe::uri, probe::itv);

  // One set of TLS settings for all tasks: the trust store is read once per process.
  const auto tls = platform::http::NewSharedTls();
  for (platform::Duration dialTimeout : probe::kTaskDialTimeouts) {
    std::thread(probe::RequestForever, dialTimeout, tls).detach();
  }

  // A ticker: every 60 s from now, however long a flush takes.
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += std::chrono::seconds(60);
    std::this_thread::sleep_until(next);
    // Nothing that happens to the file may end the loop: what escapes is one line on standard
    // error (not a log record: the log is what failed), and the next tick flushes again.
    try {
      (void)rotating->Flush();
    } catch (const std::exception& e) {
      platform::Stderr()->Write(fmt::format("dravlik: flushing the log failed: {}\n", e.what()));
    } catch (...) {
      platform::Stderr()->Write("dravlik: flushing the log failed\n");
    }
  }
}
