/*
 * Puts a bounded in-memory queue in front of a slower writer. Write copies each record under mu_
 * and returns at once, while one worker thread runs the loop that passes records on in order.
 * Records that don't fit are counted, and the count is announced once the queue drains.
 */
#include "platform/io/io.h"

#include <fmt/format.h>

namespace platform {

QueuedWriter::QueuedWriter(std::shared_ptr<Writer> out, size_t capacity,
                           std::function<std::string(int64_t)> notice,
                           std::shared_ptr<Writer> errors)
    : out_(std::move(out)),
      capacity_(capacity),
      notice_(std::move(notice)),
      errors_(std::move(errors)),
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
    std::lock_guard lock(mu_);
    if (closed_) return {all, {}};
    // queuedBytes_ includes the record being written. With capacity 100 and 80 queued, 30 more
    // bytes are dropped, yet 500 bytes are accepted when nothing is queued.
    if (queuedBytes_ > 0 && queuedBytes_ + p.size() > capacity_) {
      ++missed_;
      return {all, {}};
    }
    queue_.emplace_back(p);
    queuedBytes_ += p.size();
  }
  wake_.notify_one();
  return {all, {}};
}

bool QueuedWriter::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

bool QueuedWriter::emit(std::string_view p) {
  WriteResult r;
  try {
    r = out_->Write(p);
  } catch (const std::exception& e) {
    r = {0, Error::New(e.what())};
  }
  if (!r.err && r.n != static_cast<int64_t>(p.size())) r.err = Error::New("short write");
  if (!r.err) {
    failing_ = false;
    return true;
  }
  const bool closed = IsClosed(r.err);
  // Reports only the first failure of a streak; a successful write rearms it.
  if (!failing_) {
    errors_->Write(fmt::format("Failed to write to console, {}{}\n", r.err,
                               closed ? "; console output stops" : ""));
  }
  failing_ = true;
  if (closed) {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Not reset to zero: the record in flight is still counted, and run() subtracts it afterwards.
    for (const std::string& q : queue_) queuedBytes_ -= q.size();
    queue_.clear();
  }
  return false;
}

void QueuedWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    // Stopping still drains the queue first, so the destructor's join waits for those writes.
    if (queue_.empty()) return;  // stopped, and everything written
    std::string record = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    const bool ok = emit(record);
    lock.lock();
    queuedBytes_ -= record.size();
    if (!ok && !closed_) ++missed_;
    if (queue_.empty() && missed_ > 0 && !closed_ && !failing_) {
      const int64_t missed = missed_;
      missed_ = 0;
      lock.unlock();
      const bool told = emit(notice_(missed));
      lock.lock();
      // Added rather than assigned, since Write may have counted new drops while the lock was
      // released.
      if (!told && !closed_) missed_ += missed;
    }
    if (queue_.empty()) {
      busy_ = false;
      idle_.notify_all();
    }
  }
}

}  // namespace platform
