#pragma once

// Probe matching: "begin request" paired with its outcome within each run of the process.

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/report/analysis/analysis.h"
#include "tools/report/analysis/counts.h"

namespace report {

// The task of a probe id: the id without its trailing digits ("A" of "A17").
std::string_view TaskOfId(std::string_view id);

// The runs of the process, as their start-up records describe them. A log that begins inside a
// run gets a first run whose start was not seen, made when something first belongs to it.
class RunLog {
 public:
  // The current run (made, without a seen start, when there is none yet).
  RunInfo& Current(Millis t) { return runs_.empty() ? first(t) : runs_.back(); }
  // "start connection checking": a new run.
  void Start(Millis t);
  // "will make ..." and "task ... will request api with ..." describe the current run.
  void Describe(const Record& r);
  int Number() const { return static_cast<int>(runs_.size()); }
  const std::vector<RunInfo>& Runs() const { return runs_; }

 private:
  RunInfo& first(Millis t);
  std::vector<RunInfo> runs_;
};

// An outcome counts only for a probe of its run that began and has no outcome yet (or, in a
// run whose start is not in the log, before its task's first begin: it began before the log).
// A second outcome, or a second begin, for the same id makes the probe disputed: neither
// success nor failure. So an outcome is held until its task begins its next probe, and the
// probes are handed on in the order of their outcomes; those that never got one when their run
// ended (or were pushed out) are handed on as unfinished. Probes that began outside the window
// are left out.
class ProbeMatcher {
 public:
  static constexpr size_t kMaxTasks = 64;  // distinct task names; later ones are skipped
  static constexpr size_t kMaxId = 64;     // bytes of a probe id
  // Settled probes go to `counts`, each with the place of its task among the tasks (0 for the
  // first seen).
  ProbeMatcher(const Options& options, RunLog& runs, ProbeCounts& counts);

  // A begin or outcome record.
  void Add(const Record& r);
  // The run ended (a restart, or the end of the input): its probes are settled.
  void EndRun();

  int64_t SkippedRecords() const { return skippedRecords_; }
  int64_t Unmatched() const { return unmatched_; }

 private:
  struct Task {
    size_t index = 0;
    int64_t begunInRun = -1;  // the last run (runNumber_) with a begin
    std::string_view name;    // its key in tasks_
    // Its TaskKey in the run runNumber_ was when keyRun was set, and that key's place.
    int64_t keyRun = -1;
    std::string_view key;
    size_t keyIndex = 0;
  };
  // A probe id, kept in place: no allocation per probe.
  class Id {
   public:
    // Its bytes are left as they are until assigned: a probe begun is not zeroed first.
    Id() {}
    // Inlined where used: a call would cost about as much as the copy.
    [[gnu::always_inline]] void assign(std::string_view id) {
      const size_t n = id.size();
      size_ = static_cast<uint8_t>(n);
      // Ids are a few bytes: copied as two pieces that overlap, not by a call.
      if (n >= 8 && n <= 16) {
        copyTwo<8>(id.data(), n);
      } else if (n >= 4 && n < 8) {
        copyTwo<4>(id.data(), n);
      } else if (n >= 2 && n < 4) {
        copyTwo<2>(id.data(), n);
      } else {
        std::memcpy(bytes_.data(), id.data(), n);
      }
    }
    std::string_view view() const { return {bytes_.data(), size_}; }

   private:
    // The n bytes at from, n from k to 2k: the first k and the last k.
    template <size_t k>
    void copyTwo(const char* from, size_t n) {
      std::memcpy(bytes_.data(), from, k);
      std::memcpy(bytes_.data() + n - k, from + n - k, k);
    }

    uint8_t size_ = 0;
    std::array<char, kMaxId> bytes_;
  };
  struct InFlight {
    InFlight() {}  // made in place for each begin: not zeroed first, its id's bytes included
    Id id;
    Task* task = nullptr;
    Millis begin = 0;
    bool outside = false;  // began outside --since/--until
  };
  // A finished probe whose outcome is not handed on yet: a second outcome may still dispute it.
  struct Held {
    Id id;
    Task* task = nullptr;
    Millis begin = 0, end = 0;
    platform::Duration took;
    bool ok = false;
    Stage stage = Stage::None;
    int httpCode = 0;
    std::string error;
    std::string detail;  // the fields, when they hold detail
    bool disputed = false;
    bool closed = false;  // its task began the next probe
  };

  Task* task(std::string_view name);
  // The task with its key for the current run looked up (once per task and run).
  Task& keyed(Task& t) { return t.keyRun == runNumber_ ? t : lookUpKey(t); }
  Task& lookUpKey(Task& t);
  bool inWindow(Millis t) const;
  Held* held(std::string_view id);
  void begin(const Record& r, Task* task);
  void outcome(const Record& r, Task* task);
  void drainHeld();
  void settleFront();
  void unfinished(const InFlight& f);

  Options options_;
  RunLog& runs_;
  ProbeCounts& counts_;
  std::unordered_map<std::string, Task, TextHash, std::equal_to<>> tasks_;
  std::array<Task*, 256> byLetter_{};  // one-letter tasks, the usual names
  std::deque<std::string> keys_;       // the tasks' keys by place; a deque keeps views valid
  std::vector<InFlight> inFlight_;
  // In the order of their outcomes, from held_[heldFront_] on: a queue whose slots (and their
  // error texts' buffers) are used again.
  static constexpr size_t kHeldSlots = 256;  // a power of two, above the most ever held
  Held& heldAt(size_t i) { return held_[(heldFront_ + i) & (kHeldSlots - 1)]; }
  std::vector<Held> held_;
  size_t heldFront_ = 0;
  size_t heldSize_ = 0;
  int64_t runNumber_ = 0;
  int64_t skippedRecords_ = 0;
  int64_t unmatched_ = 0;
};

}  // namespace report
