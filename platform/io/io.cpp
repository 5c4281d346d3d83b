/*
 * Passes records from calling threads to one worker thread, which alone writes to the output.
 * Write appends to the queue under mu_; run takes records off the front and releases mu_ while
 * emit writes them, so a blocked output never blocks the lock. Each piece that goes out renews
 * lastTaken_, the time from which Write judges whether to wait for room or drop.
 */
#include "platform/io/io.h"

#include <algorithm>

#include <fmt/format.h>

namespace platform {
namespace {

// How often a caller waiting for room reads the clock again, so that a replaced clock that is
// moved on is noticed without a wake-up.
constexpr auto kRecheck = std::chrono::milliseconds(20);

// The length of p's first piece: at most kQueuedPiece bytes, not ending inside a UTF-8
// character (a console converts each piece to UTF-16 on its own).
size_t pieceLength(std::string_view p) {
  if (p.size() <= kQueuedPiece) return p.size();
  size_t n = kQueuedPiece;
  // p[n] would open the next piece, so the cut steps back while that byte continues a character.
  // With a two-byte character at 65535 and 65536, n goes from 65536 to 65535.
  for (int i = 0; i < 3 && (static_cast<unsigned char>(p[n]) & 0xC0) == 0x80; ++i) --n;
  return n;
}

}  // namespace

// worker_ is declared last, so the thread starts only once the members run() uses are built.
QueuedWriter::QueuedWriter(std::shared_ptr<Writer> out, size_t capacity,
                           std::function<std::string(int64_t)> notice,
                           std::shared_ptr<Writer> errors, StallRule rule)
    : out_(std::move(out)),
      capacity_(capacity),
      notice_(std::move(notice)),
      errors_(std::move(errors)),
      rule_(std::move(rule)),
      worker_([this] { run(); }) {}

QueuedWriter::~QueuedWriter() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

WriteResult QueuedWriter::Write(std::string_view p) {
  const auto all = static_cast<int64_t>(p.size());
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return {all, {}};
      if (queuedBytes_ == 0 || queuedBytes_ + p.size() <= capacity_) break;
      const auto now = rule_.now();
      if (stalled(now)) {
        ++missed_;
        return {all, {}};
      }
      room_.wait_for(lock,
                     std::min<std::chrono::nanoseconds>(lastTaken_ + rule_.after - now, kRecheck));
    }
    // Out's time to take bytes starts when it is given some.
    if (queuedBytes_ == 0) lastTaken_ = rule_.now();
    queue_.emplace_back(p);
    queuedBytes_ += p.size();
  }
  wake_.notify_one();
  return {all, {}};
}

bool QueuedWriter::stalled(std::chrono::steady_clock::time_point now) const {
  return queuedBytes_ > 0 && now - lastTaken_ >= rule_.after;
}

bool QueuedWriter::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

bool QueuedWriter::emit(std::string_view p) {
  do {
    const std::string_view piece = p.substr(0, pieceLength(p));
    WriteResult r;
    try {
      r = out_->Write(piece);
    } catch (const std::exception& e) {
      // An exception leaving the worker thread would end the process, so it becomes a failed
      // write.
      r = {0, Error::New(e.what())};
    }
    if (!r.err && r.n != static_cast<int64_t>(piece.size())) r.err = Error::New("short write");
    if (r.err) {
      const bool closed = IsClosed(r.err);
      if (!failing_) {
        errors_->Write(fmt::format("Failed to write to console, {}{}\n", r.err,
                                   closed ? "; console output stops" : ""));
      }
      failing_ = true;
      if (closed) {
        {
          std::lock_guard lock(mu_);
          closed_ = true;
          // The record being written is no longer in queue_; run() subtracts its bytes itself.
          for (const std::string& q : queue_) queuedBytes_ -= q.size();
          queue_.clear();
        }
        room_.notify_all();
      }
      return false;
    }
    failing_ = false;
    p.remove_prefix(piece.size());
    std::lock_guard lock(mu_);
    lastTaken_ = rule_.now();
  } while (!p.empty());
  return true;
}

void QueuedWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // Stopping is checked through the empty queue, so records still queued at destruction are
    // written first.
    if (queue_.empty()) return;  // stopped, and everything written
    std::string record = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    const bool ok = emit(record);
    lock.lock();
    // Subtracted only after the write: with capacity 10, three 3-byte records hold 9 until the
    // first is finished.
    queuedBytes_ -= record.size();
    room_.notify_all();
    if (!ok && !closed_) ++missed_;
    // While failing_ is set the notice waits: if two records fail and a third succeeds, one notice
    // reports 2.
    if (queue_.empty() && missed_ > 0 && !closed_ && !failing_) {
      const int64_t missed = missed_;
      // Reset before unlocking, so drops during the notice count afresh; a failed notice adds its
      // number back.
      missed_ = 0;
      lock.unlock();
      const bool told = emit(notice_(missed));
      lock.lock();
      if (!told && !closed_) missed_ += missed;
    }
    // Checked again because Write may have queued records while the notice was being written.
    if (queue_.empty()) {
      busy_ = false;
      idle_.notify_all();
    }
  }
}

}  // namespace platform
