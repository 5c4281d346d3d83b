// Reading the log files on several threads. Each reader thread takes the next whole file,
// parses it with a RecordReader of its own and hands its records on in batches (compact copies
// of the records the analysis uses) through a queue of its own, bounded in bytes. The calling
// thread takes the batches in file order and feeds the analysis: matching and counting stay in
// the log's order, since a probe's begin and its outcome can lie on both sides of a rotation and
// an outage can span files. A file is parsed the same way whichever thread reads it: a reader
// starts and ends with the file.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/report/pipeline.h"

namespace report {

namespace {

constexpr size_t kReadBuffer = size_t{256} << 10;
// A batch is handed on at this many records or this much text, whichever comes first.
constexpr size_t kBatchRecords = 512;
constexpr size_t kBatchText = size_t{48} << 10;
// Batches queued per reader thread, in bytes; one batch is always let through, however big (a
// record can hold two lines of up to RecordReader::kMaxLine). Small enough that a batch is
// still in the caches when the analysis takes it.
constexpr size_t kQueueBytes = size_t{512} << 10;
// A spare batch that grew past this (a huge record) is given back rather than kept.
constexpr size_t kKeptBatchText = size_t{256} << 10;
constexpr unsigned kMaxThreads = 8;

// A record whose texts are offsets into its batch's text.
struct Slot {
  Millis time = 0;
  uint32_t message = 0, messageLen = 0;
  uint32_t fields = 0, fieldsLen = 0;
  uint32_t id = 0, idLen = 0;
  uint32_t took = 0, tookLen = 0;
  int32_t lines = 1;
  platform::log::Level level = kUnknownLevel;
  Kind kind = Kind::Other;
};

// Bytes that grow by doubling and are never cleared first (a std::string would zero them).
class Text {
 public:
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  const char* data() const { return data_.get(); }
  void clear() { size_ = 0; }
  void reserve(size_t n) {
    if (n <= capacity_) return;
    std::unique_ptr<char[]> bigger(new char[n]);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = n;
  }
  void release() {
    data_.reset();
    size_ = capacity_ = 0;
  }
  // Room for n more bytes, to be filled with Append.
  void ensure(size_t n) {
    if (size_ + n > capacity_) reserve(std::max(capacity_ * 2, size_ + n));
  }
  uint32_t Append(std::string_view s) {
    auto at = static_cast<uint32_t>(size_);
    if (!s.empty()) std::memcpy(data_.get() + size_, s.data(), s.size());
    size_ += s.size();
    return at;
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct Batch {
  size_t file = 0;
  bool last = false;  // the file's last batch: its warnings and counts come with it
  std::vector<Slot> slots;
  Text text;
  std::vector<std::string> warnings;
  int64_t skippedLines = 0;
  int64_t records = 0;

  size_t Bytes() const { return text.capacity() + slots.capacity() * sizeof(Slot); }

  void Reset(size_t forFile) {
    file = forFile;
    last = false;
    slots.clear();
    if (text.capacity() > kKeptBatchText) text.release();
    text.clear();
    text.reserve(kBatchText + kBatchText / 2);
    slots.reserve(kBatchRecords);
    warnings.clear();
    skippedLines = 0;
    records = 0;
  }

  // A view that lies inside `outer` (whose copy starts at outerAt) is an offset into that copy.
  uint32_t PutWithin(std::string_view s, std::string_view outer, uint32_t outerAt) {
    auto p = reinterpret_cast<uintptr_t>(s.data());
    auto o = reinterpret_cast<uintptr_t>(outer.data());
    if (s.empty()) return 0;
    if (p >= o && p + s.size() <= o + outer.size()) return outerAt + static_cast<uint32_t>(p - o);
    return text.Append(s);
  }

  void Add(const Record& r) {
    Slot& s = slots.emplace_back();
    s.time = r.time;
    s.level = r.level;
    s.kind = r.kind;
    s.lines = r.lines;
    constexpr size_t kGap = 8;  // "  |  " between a message and its fields
    text.ensure(r.message.size() + r.fields.size() + r.probe.id.size() + r.probe.took.size() +
                kGap);
    s.messageLen = static_cast<uint32_t>(r.message.size());
    s.fieldsLen = static_cast<uint32_t>(r.fields.size());
    auto m = reinterpret_cast<uintptr_t>(r.message.data());
    auto f = reinterpret_cast<uintptr_t>(r.fields.data());
    if (!r.fields.empty() && f >= m + r.message.size() && f <= m + r.message.size() + kGap) {
      // The fields end the message's line: both copied at once.
      s.message = text.Append(std::string_view(r.message.data(), f - m + r.fields.size()));
      s.fields = s.message + static_cast<uint32_t>(f - m);
    } else {
      s.message = text.Append(r.message);
      s.fields = text.Append(r.fields);
    }
    s.id = PutWithin(r.probe.id, r.fields, s.fields);
    s.idLen = static_cast<uint32_t>(r.probe.id.size());
    s.took = PutWithin(r.probe.took, r.fields, s.fields);
    s.tookLen = static_cast<uint32_t>(r.probe.took.size());
  }

  bool Full() const { return slots.size() >= kBatchRecords || text.size() >= kBatchText; }

  Record At(const Slot& s) const {
    const char* t = text.data();
    Record r;
    r.time = s.time;
    r.level = s.level;
    r.kind = s.kind;
    r.lines = s.lines;
    r.message = std::string_view(t + s.message, s.messageLen);
    r.fields = std::string_view(t + s.fields, s.fieldsLen);
    r.probe.id = std::string_view(t + s.id, s.idLen);
    r.probe.took = std::string_view(t + s.took, s.tookLen);
    return r;
  }
};

// What the analysis passes by: only counted, never handed on.
bool passedBy(Kind k) { return k == Kind::Other || k == Kind::CacheLoad; }

// The queue of one reader thread.
struct Lane {
  std::deque<std::unique_ptr<Batch>> queued;
  std::vector<std::unique_ptr<Batch>> spare;  // taken in, for the reader to fill again
  size_t queuedBytes = 0;
  bool readerWaiting = false;
  std::condition_variable room;  // the reader may queue again, or is to stop
};

struct Stopped {};

// The threads hand batches on through one mutex. Each side is woken only when it waits, and a
// reader whose queue was full only once the queue is down to half: a batch at a time would
// take a wake-up (two context switches) per batch.
class Pipeline {
 public:
  Pipeline(const std::vector<InputFile>& files, unsigned threads)
      : files_(files), owner_(files.size(), kNone), lanes_(new Lane[threads]) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, i] { readLoop(i); });
  }

  ~Pipeline() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    for (size_t i = 0; i < threads_.size(); ++i) lanes_[i].room.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // The next batch of file `file` (the files are taken in order); the last one has `last` set.
  // `used`, when given, is the batch taken before (of file `usedFile`), for reuse.
  std::unique_ptr<Batch> Next(size_t file, std::unique_ptr<Batch> used, size_t usedFile) {
    std::unique_lock lock(mu_);
    if (used) {
      Lane& from = lanes_[owner_[usedFile]];
      if (from.spare.size() < kMaxSpare) from.spare.push_back(std::move(used));
    }
    awaitConsumer(lock, [&] { return owner_[file] != kNone; });
    Lane& lane = lanes_[owner_[file]];
    awaitConsumer(lock, [&] { return !lane.queued.empty(); });
    std::unique_ptr<Batch> b = std::move(lane.queued.front());
    lane.queued.pop_front();
    lane.queuedBytes -= b->Bytes();
    const bool wake =
        lane.readerWaiting && (lane.queued.empty() || lane.queuedBytes <= kQueueBytes / 2);
    if (wake) lane.readerWaiting = false;
    lock.unlock();
    if (wake) lane.room.notify_one();
    return b;
  }

 private:
  static constexpr size_t kNone = ~size_t{0};
  // Spare batches kept per reader: as many as its queue holds, and the one being filled.
  static constexpr size_t kMaxSpare = kQueueBytes / (kBatchText + kBatchText / 2) + 1;

  // Waits until ready() (or a reader failed: then its failure is thrown).
  template <typename Ready>
  void awaitConsumer(std::unique_lock<std::mutex>& lock, Ready ready) {
    while (!ready()) {
      if (failure_) std::rethrow_exception(failure_);
      consumerWaiting_ = true;
      toConsumer_.wait(lock);
      consumerWaiting_ = false;
    }
  }

  std::unique_ptr<Batch> spare(Lane& lane) {
    std::unique_ptr<Batch> b;
    if (!lane.spare.empty()) {
      b = std::move(lane.spare.back());
      lane.spare.pop_back();
    }
    return b;
  }

  // Queues a batch (waiting for room) and returns an empty one to fill next, for file `file`.
  std::unique_ptr<Batch> hand(size_t lane, std::unique_ptr<Batch> b, size_t file) {
    std::unique_lock lock(mu_);
    Lane& l = lanes_[lane];
    if (b) {
      const size_t bytes = b->Bytes();
      while (!stop_ && !l.queued.empty() && l.queuedBytes + bytes > kQueueBytes) {
        l.readerWaiting = true;
        l.room.wait(lock);
      }
      if (stop_) throw Stopped{};
      l.queuedBytes += bytes;
      l.queued.push_back(std::move(b));
    }
    const bool wake = consumerWaiting_;
    std::unique_ptr<Batch> next = spare(l);
    lock.unlock();
    if (wake) toConsumer_.notify_one();
    if (!next) next = std::make_unique<Batch>();
    next->Reset(file);
    return next;
  }

  void readLoop(size_t lane) {
    try {
      std::unique_ptr<char[]> buffer(new char[kReadBuffer]);
      for (;;) {
        size_t file;
        {
          std::lock_guard lock(mu_);
          if (stop_ || next_ >= files_.size()) break;
          file = next_++;
          owner_[file] = lane;
        }
        std::unique_ptr<Batch> batch = hand(lane, nullptr, file);
        RecordReader reader([&](const Record& r) {
          if (passedBy(r.kind)) return;
          batch->Add(r);
          if (batch->Full()) batch = hand(lane, std::move(batch), file);
        });
        std::vector<std::string> warnings;
        ReadFileWith(files_[file], reader, warnings, std::span<char>(buffer.get(), kReadBuffer));
        batch->last = true;
        batch->warnings = std::move(warnings);
        batch->skippedLines = reader.SkippedLines();
        batch->records = reader.Records();
        hand(lane, std::move(batch), file);
      }
    } catch (const Stopped&) {
      return;
    } catch (...) {
      {
        std::lock_guard lock(mu_);
        if (!failure_) failure_ = std::current_exception();
      }
      toConsumer_.notify_all();
      return;
    }
  }

  const std::vector<InputFile>& files_;
  std::mutex mu_;
  std::condition_variable toConsumer_;  // a file claimed, a batch queued, a reader failed
  bool consumerWaiting_ = false;
  size_t next_ = 0;            // the next file to claim
  std::vector<size_t> owner_;  // the lane reading each file, once claimed
  std::unique_ptr<Lane[]> lanes_;
  bool stop_ = false;
  std::exception_ptr failure_;  // a reader thread failed (out of memory)
  std::vector<std::thread> threads_;  // last: started once everything else is made
};

}  // namespace

Report AnalyzeFiles(const std::vector<InputFile>& files, const Options& options,
                    std::function<void(const Probe&)> probeSink,
                    std::vector<std::string> warnings, unsigned threads) {
  Analyzer analyzer(options, std::move(probeSink));
  RecordReader totals([](const Record&) {});
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const InputFile& f : files) names.push_back(f.path);
  if (!files.empty()) {
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<size_t>({threads, kMaxThreads, files.size()}));
    Pipeline pipeline(files, threads);
    std::unique_ptr<Batch> b;
    for (size_t i = 0; i < files.size(); ++i) {
      for (;;) {
        const size_t usedFile = b ? b->file : i;
        b = pipeline.Next(i, std::move(b), usedFile);
        for (const Slot& s : b->slots) analyzer.Add(b->At(s));
        if (b->last) {
          for (std::string& w : b->warnings) warnings.push_back(std::move(w));
          totals.Count(b->skippedLines, b->records);
          break;
        }
      }
    }
  }
  return analyzer.Finish(totals, std::move(names), std::move(warnings));
}

}  // namespace report
