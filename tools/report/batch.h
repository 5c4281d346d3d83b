#pragma once

// The batches of records a reader thread hands to the analysis. A plain file is read into
// chunks that the batches share: a record that lies in its batch's chunk points into it,
// nothing copied. The others (inflated from a ".gz", or put together by the reader
// across chunks and lines) are copied into the batch's own text.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/report/records/records.h"

namespace report {

// A batch is handed on at this many records or this much copied text, whichever comes first.
inline constexpr size_t kBatchRecords = 512;
inline constexpr size_t kBatchText = size_t{48} << 10;
// A spare batch whose text grew past this (a huge record) gives it back rather than keep it.
inline constexpr size_t kKeptBatchText = size_t{256} << 10;
// What one read fills. Below malloc's mapping threshold, so that the chunks come from (and go
// back to) the heap rather than each being mapped, faulted in and unmapped.
inline constexpr size_t kChunkBytes = size_t{120} << 10;

// Bytes read from a file, shared by the batches whose records lie in them.
using Chunk = std::shared_ptr<char[]>;

// Chunks are used again once the last batch lets go of them: a fresh one would be faulted in
// page by page, and freed ones be given back to the system and faulted in again. One pool for
// the process: the reports of a fleet, one after the other, use the same chunks.
class ChunkPool : public std::enable_shared_from_this<ChunkPool> {
 public:
  static constexpr size_t kKept = 16;  // spare chunks, at most

  static std::shared_ptr<ChunkPool> Shared() {
    static const std::shared_ptr<ChunkPool> pool = std::make_shared<ChunkPool>();
    return pool;
  }

  Chunk Take() {
    std::unique_ptr<char[]> bytes;
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        bytes = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!bytes) bytes.reset(new char[kChunkBytes]);
    return Chunk(bytes.release(), [pool = shared_from_this()](char* p) { pool->give(p); });
  }

 private:
  void give(char* p) {
    std::unique_ptr<char[]> bytes(p);
    std::lock_guard lock(mu_);
    if (spare_.size() < kKept) spare_.push_back(std::move(bytes));
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> spare_;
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
  // Room for n more bytes, to be filled with Copy.
  void ensure(size_t n) {
    if (size_ + n > capacity_) reserve(std::max(capacity_ * 2, size_ + n));
  }
  // The copy of s, in room made by ensure.
  std::string_view Copy(std::string_view s) {
    char* at = data_.get() + size_;
    if (!s.empty()) std::memcpy(at, s.data(), s.size());
    size_ += s.size();
    return {at, s.size()};
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// The records are kept in place: the reader writes them into the batch's room (Room, then
// Took), or they are copied in (Add). Each one's texts lie in the batch's chunk, or in the
// batch's own text (then they are moved along when that text grows).
struct Batch {
  size_t file = 0;
  bool last = false;  // the file's last batch: its warnings and counts come with it
  std::unique_ptr<Record[]> slots{new Record[kBatchRecords]};
  size_t filled = 0;  // slots in use
  Text text;
  std::vector<std::string> warnings;
  int64_t skippedLines = 0;
  int64_t records = 0;
  Chunk chunk;
  size_t chunkSize = 0;
  uint32_t chunkFrom = ~uint32_t{0}, chunkTo = 0;  // the part of the chunk its records cover

  std::span<const Record> Records() const { return {slots.get(), filled}; }
  // The slots not in use, for the reader to write records into; Took takes them.
  std::span<Record> Room() { return {slots.get() + filled, kBatchRecords - filled}; }

  // What the batch keeps in memory, its part of the chunk included.
  size_t Bytes() const {
    return text.capacity() + kBatchRecords * sizeof(Record) +
           (chunkTo > chunkFrom ? chunkTo - chunkFrom : 0);
  }

  void Reset(size_t forFile) {
    file = forFile;
    last = false;
    filled = 0;
    if (text.capacity() > kKeptBatchText) text.release();
    text.clear();
    text.reserve(kBatchText + kBatchText / 2);
    warnings.clear();
    skippedLines = 0;
    records = 0;
    Hold(nullptr, 0);
  }

  // The chunk the records to come may lie in.
  void Hold(Chunk c, size_t size) {
    chunk = std::move(c);
    chunkSize = size;
    chunkFrom = ~uint32_t{0};
    chunkTo = 0;
  }

  // A record copied in (there is room: the batch is not full).
  void Add(const Record& r) {
    slots[filled] = r;
    place(filled++);
  }
  // The n records the reader wrote at Room(). All but the last were read straight from the
  // bytes fed, in the order of their lines: when the first and the one before the last lie in
  // the chunk, so do all between them. The last may be one the reader put together.
  void Took(size_t n) {
    if (n > 2 && inChunk(slots[filled]) && inChunk(slots[filled + n - 2])) {
      cover(slots[filled], slots[filled + n - 2]);
      filled += n - 1;
      n = 1;
    }
    for (const size_t end = filled + n; filled < end; ++filled) place(filled);
  }

  bool Full() const { return filled >= kBatchRecords || text.size() >= kBatchText; }

 private:
  // A record's texts all lie where its line was read (the id and took in its fields), or all
  // in the reader's own copies.
  bool inChunk(const Record& r) const {
    const auto c = reinterpret_cast<uintptr_t>(chunk.get());
    return chunk && reinterpret_cast<uintptr_t>(r.message.data()) - c < chunkSize &&
           (r.fields.empty() || reinterpret_cast<uintptr_t>(r.fields.data()) - c < chunkSize);
  }
  // The part of the chunk from the first record's message to the last one's end is covered.
  void cover(const Record& first, const Record& last) {
    const char* c = chunk.get();
    // A record without fields has none to point at: its end is its message's.
    const std::string_view end = last.fields.empty() ? last.message : last.fields;
    chunkFrom = std::min(chunkFrom, static_cast<uint32_t>(first.message.data() - c));
    chunkTo = std::max(chunkTo, static_cast<uint32_t>(end.data() + end.size() - c));
  }

  // Slot i as the reader gave it, made to keep its texts: they stay in the chunk when they lie
  // there, else they are copied into the batch's text.
  void place(size_t i) {
    Record& k = slots[i];
    if (inChunk(k)) {
      cover(k, k);
      return;
    }
    const auto m = reinterpret_cast<uintptr_t>(k.message.data());
    const auto f = reinterpret_cast<uintptr_t>(k.fields.data());
    constexpr size_t kGap = 8;  // "  |  " between a message and its fields
    const char* const before = text.data();
    const size_t used = text.size();
    text.ensure(k.message.size() + k.fields.size() + kGap);
    if (text.data() != before && before != nullptr) moved(before, used, i);
    const Record r = k;  // the texts where the reader has them
    if (!r.fields.empty() && f >= m + r.message.size() && f <= m + r.message.size() + kGap) {
      // The fields end the message's line: both copied at once.
      k.message = text.Copy(std::string_view(r.message.data(), f - m + r.fields.size()));
      k.fields = k.message.substr(f - m);
      k.message = k.message.substr(0, r.message.size());
    } else {
      k.message = text.Copy(r.message);
      k.fields = text.Copy(r.fields);
    }
    k.probe.id = within(r.probe.id, r.fields, k.fields);
    k.probe.took = within(r.probe.took, r.fields, k.fields);
  }

  // The first `count` records, once the batch's text (`used` bytes of it) moved from `from` to
  // where it is now: the texts that lay in it (not in the chunk) move along.
  void moved(const char* from, size_t used, size_t count) {
    const char* to = text.data();
    const auto was = reinterpret_cast<uintptr_t>(from);
    auto rebase = [was, used, to](std::string_view& v) {
      const uintptr_t at = reinterpret_cast<uintptr_t>(v.data()) - was;
      if (v.empty() || at >= used) return;
      v = std::string_view(to + at, v.size());
    };
    for (size_t i = 0; i < count; ++i) {
      Record& r = slots[i];
      rebase(r.message);
      rebase(r.fields);
      rebase(r.probe.id);
      rebase(r.probe.took);
    }
  }

  // A view into `fields` (empty or not) as the same part of its copy.
  static std::string_view within(std::string_view part, std::string_view fields,
                                 std::string_view copy) {
    if (part.empty()) return {};
    return copy.substr(static_cast<size_t>(part.data() - fields.data()), part.size());
  }
};

}  // namespace report
