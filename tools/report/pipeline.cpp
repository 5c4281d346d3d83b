// Reading the log files on several threads. Each reader thread takes the next whole file,
// parses it with a RecordReader of its own and hands its records on in batches (see batch.h)
// through a queue of its own, bounded in bytes. The calling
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

#include "tools/report/batch.h"
#include "tools/report/pipeline.h"

namespace report {

namespace {

// Batches queued per reader thread, in bytes (their parts of the chunks included); one batch is
// always let through, however big (a record can hold two lines of up to
// RecordReader::kMaxLine). Small enough that a batch is still in the caches when the analysis
// takes it.
constexpr size_t kQueueBytes = size_t{512} << 10;
constexpr unsigned kMaxThreads = 8;
// The read buffer for ".gz" files, whose records are copied out of what they inflate to.
constexpr size_t kReadBuffer = size_t{256} << 10;

// The queue of one reader thread.
struct Lane {
  std::deque<std::unique_ptr<Batch>> queued;
  std::vector<std::unique_ptr<Batch>> spare;  // taken in, for the reader to fill again
  size_t queuedBytes = 0;
  bool readerWaiting = false;
  std::condition_variable room;  // the reader may queue again, or is to stop

  // A spare batch, if there is one.
  std::unique_ptr<Batch> TakeSpare() {
    std::unique_ptr<Batch> b;
    if (!spare.empty()) {
      b = std::move(spare.back());
      spare.pop_back();
    }
    return b;
  }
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
    std::unique_ptr<Batch> next = l.TakeSpare();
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
        // The reader writes the records into the batch's room; a full batch is handed on, and
        // the next one holds the same chunk.
        RecordReader reader(batch->Room(), [&](size_t n) {
          batch->Took(n);
          if (batch->Full()) {
            Chunk c = batch->chunk;
            const size_t size = batch->chunkSize;
            batch = hand(lane, std::move(batch), file);
            batch->Hold(std::move(c), size);
          }
          return batch->Room();
        });
        // What the analysis passes by: only counted, never handed on.
        reader.PassBy({Kind::Other, Kind::CacheLoad});
        // Each read goes to a new chunk, held by the batches whose records lie in it: the
        // batch so far is handed on first, so that a batch holds one chunk.
        Chunk chunk;
        auto nextChunk = [&]() -> std::span<char> {
          if (batch->filled > 0) {
            batch = hand(lane, std::move(batch), file);
            reader.Room(batch->Room());
          }
          chunk = chunks_->Take();
          batch->Hold(chunk, kChunkBytes);
          return {chunk.get(), kChunkBytes};
        };
        std::vector<std::string> warnings;
        ReadFileWith(files_[file], reader, warnings, std::span<char>(buffer.get(), kReadBuffer),
                     nextChunk);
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
  std::shared_ptr<ChunkPool> chunks_ = ChunkPool::Shared();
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
        for (const Record& r : b->Records()) analyzer.Add(r);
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
