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

// The most a QueuedWriter hands its output in one write.
inline constexpr size_t kQueuedPiece = 64 << 10;

// How a QueuedWriter tells that its output has stopped taking bytes: it has taken none for
// `after`, by the clock `now` (replaceable, for tests).
struct StallRule {
  std::chrono::nanoseconds after = std::chrono::seconds(1);
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// Hands each record to a thread of its own that writes it to out, so that a stalled or broken
// out never holds up the caller for long. The records wait in a queue of at most `capacity`
// bytes (the record being written included). A record that does not fit waits, holding up the
// caller, for as long as out goes on taking bytes: a slow out slows the caller down but loses
// nothing. When out has taken nothing for rule.after (it is stalled), that record is dropped
// whole, and so is every record that does not fit until out takes bytes again; the caller then
// never waits. A record larger than the capacity is taken only into an empty queue. Records go
// to out in pieces of at most kQueuedPiece bytes, cut between UTF-8 characters, so that a large
// record's progress shows.
//
// Once the queue has drained after drops, the worker writes notice(n), n the records missed, to
// out. When out fails, the failure is reported once on errors; a closed out (IsClosed) is given
// up for the rest of the run, any other failure is reported again only after a write has
// succeeded in between, and the records it cost count as missed.
class QueuedWriter : public Writer {
 public:
  QueuedWriter(std::shared_ptr<Writer> out, size_t capacity,
               std::function<std::string(int64_t missed)> notice, std::shared_ptr<Writer> errors,
               StallRule rule = {});
  // Writes out what is queued, then stops and joins the worker.
  ~QueuedWriter() override;
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;

  // Queues p, waiting while it does not fit and out takes bytes, or drops it. Always reports
  // every byte taken.
  WriteResult Write(std::string_view p) override;

  // Waits until nothing is queued or being written; false when timeout passes first.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  void run();
  // Writes one record to out, piece by piece; false when out failed.
  bool emit(std::string_view p);
  // Whether out has taken nothing for the rule's time while it had bytes to take; mu_ held.
  bool stalled(std::chrono::steady_clock::time_point now) const;

  const std::shared_ptr<Writer> out_;
  const size_t capacity_;
  const std::function<std::string(int64_t)> notice_;
  const std::shared_ptr<Writer> errors_;
  const StallRule rule_;

  std::mutex mu_;
  std::condition_variable wake_;  // a record queued, or stop
  std::condition_variable room_;  // a record written, or out given up
  std::condition_variable idle_;  // the worker has nothing left to do
  std::deque<std::string> queue_;
  size_t queuedBytes_ = 0;  // the records queued and the one being written
  int64_t missed_ = 0;
  bool busy_ = false;
  // The last sign of out taking bytes: a piece written, or the worker starting on a record
  // after it had nothing to do.
  std::chrono::steady_clock::time_point lastTaken_{};
  bool closed_ = false;  // out is gone for good
  bool stop_ = false;
  bool failing_ = false;  // worker only: the last write to out failed
  std::thread worker_;
};

}  // namespace platform
