#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/errors/errors.h"

namespace platform {

// The outcome of a write: how many bytes were taken, and the error that stopped it, if any.
struct WriteResult {
  int64_t n = 0;
  Error err;
};

// A byte sink.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes p. A result with n < p.size() always carries an error, except from writers that
  // report short writes as a plain count (their callers turn those into "short write").
  virtual WriteResult Write(std::string_view p) = 0;
};

// The process's standard output and standard error. Each Write goes to the operating system
// at once, retrying after partial writes and interruptions; nothing is buffered.
std::shared_ptr<Writer> Stdout();
std::shared_ptr<Writer> Stderr();

// True when err says that the other end of an output is gone for good: a pipe whose reader has
// closed it, a closed or invalid descriptor or handle.
bool IsClosed(const Error& err);

// Makes a stalled or closed console an error instead of a stop. On POSIX, SIGPIPE is ignored,
// so that a write to a pipe nobody reads any more fails with EPIPE instead of ending the
// process. On Windows, QuickEdit mode is switched off in the process's console, if it has one,
// since a selection made in the window would hold every write to it. Call once at start-up.
void PrepareConsole();

// Hands each record to a thread of its own that writes it to out, so that a slow, stalled or
// broken out never holds up the caller. The records wait in a queue bounded in bytes; a record
// that does not fit is dropped whole (one larger than the bound is taken only into an empty
// queue). Once the queue has drained after drops, the worker writes notice(n), n the records
// missed, to out. When out fails, the failure is reported once on errors; a closed out
// (IsClosed) is given up for the rest of the run, any other failure is reported again only
// after a write has succeeded in between, and the records it cost count as missed.
class QueuedWriter : public Writer {
 public:
  QueuedWriter(std::shared_ptr<Writer> out, size_t capacity,
               std::function<std::string(int64_t missed)> notice, std::shared_ptr<Writer> errors);
  // Writes out what is queued, then stops and joins the worker.
  ~QueuedWriter() override;
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;

  // Queues p, or drops it; never waits for out. Always reports every byte taken.
  WriteResult Write(std::string_view p) override;

  // Waits until nothing is queued or being written; false when timeout passes first.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  void run();
  // Writes one record to out; false when out failed.
  bool emit(std::string_view p);

  const std::shared_ptr<Writer> out_;
  const size_t capacity_;
  const std::function<std::string(int64_t)> notice_;
  const std::shared_ptr<Writer> errors_;

  std::mutex mu_;
  std::condition_variable wake_;  // a record queued, or stop
  std::condition_variable idle_;  // the worker has nothing left to do
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;  // the records queued and the one being written
  int64_t missed_ = 0;
  bool busy_ = false;
  bool closed_ = false;  // out is gone for good
  bool stop_ = false;
  bool failing_ = false;  // worker only: the last write to out failed
  std::thread worker_;
};

}  // namespace platform
