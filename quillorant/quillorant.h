#pragma once

// The rotating log file. A Logger writes to one file and moves it aside under a time-stamped
// backup name (dravlik.log -> dravlik-2024-03-05T14-07-09.123.log) before a write would take
// it past MaxSize megabytes and, with Daily set, when the day of the year changes. A worker
// thread of its own prunes old backups and compresses them with gzip.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "platform/errors/errors.h"
#include "platform/fs/fs.h"
#include "platform/io/io.h"
#include "platform/time/clock.h"

namespace quillorant {

// Module values. Every clock reading and every file-status query of this module goes through
// currentTime and os_Stat, so that both can be replaced as a whole. Replace them only while no
// Logger is writing or pruning.
extern int64_t megabyte;  // bytes in one unit of MaxSize: 1,048,576
extern std::function<platform::Time()> currentTime;
extern std::function<platform::Result<platform::fs::FileInfo>(const std::string&)> os_Stat;

// One backup found in the log directory: the time stamp read from its name, and the directory
// entry itself.
struct logInfo : platform::fs::FileInfo {
  platform::Time timestamp{};
};

// The time stamp between prefix and ext in a backup's file name, read as UTC: how the Logger
// itself tells its backups apart from other files, for readers of a log directory.
platform::Result<platform::Time> timeFromName(std::string_view filename, std::string_view prefix,
                                              std::string_view ext);

// A byte sink that writes to one log file and rotates it. Set the configuration fields before
// the first Write and leave them alone afterwards: the backup worker reads them without a lock.
// With every field at zero it writes files of at most 100 megabytes under a name in the
// temporary directory and keeps every backup.
//
// Write, Flush and Close may be called from any thread. Neither copyable nor movable: the
// backup worker refers to the Logger, and the destructor stops and joins it.
class Logger final : public platform::Writer {
 public:
  std::string Filename;    // path of the log file; empty: <tmp>/<argv[0] base>-quillorant.log
  int64_t MaxSize = 0;     // megabytes; 0 means 100, negative refuses every write
  int64_t MaxAge = 0;      // days to keep a backup; <= 0: no age limit
  int64_t MaxBackups = 0;  // backups to keep; <= 0: no count limit
  bool LocalTime = false;  // backup names and the day number in local time; otherwise UTC
  bool Compress = false;   // gzip backups
  bool Daily = false;      // also rotate when the day of the year changes

  // Not part of the configuration document. When not empty, every Write is one record ending
  // with these bytes, and an existing file that does not end with them when it is opened (its
  // last record cut by a kill during the write) is first cut back to just after the last of
  // them, so that the next record starts a line of its own instead of running into the cut one.
  std::string RecordEnd;

  Logger() = default;
  ~Logger() override;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes p to the log file in one write call, opening or rotating the file first when
  // needed; the bytes of one Write always land in one file. A write longer than the maximum
  // file size is refused and nothing is written. When a rotation fails (the file cannot be
  // renamed), p still goes into the current file, past the maximum if need be, and the
  // rotation's error is returned with the full count; it is tried again at most once a second.
  // The file's space is reserved ahead, a megabyte at a time (never past the maximum size), so
  // that on a full disk a write that would not fit is not begun: it returns the error "write
  // <file>: no space left on device" with the count 0, and the file holds only whole records
  // at every moment. On a file system that cannot reserve, a write that the file takes only in
  // part is cut off again, with the same outcome once it has been cut. What was reserved past
  // the end is given back when the file is closed (and so before a rotation); it never counts
  // toward the size.
  platform::WriteResult Write(std::string_view p) override;

  // Commits the written data to stable storage. Nothing open: success, no file is created.
  // When the log file's name no longer reaches the open file (it was deleted or moved away),
  // the file is opened again under its name, made anew if need be.
  platform::Error Flush();

  // Closes the file; the next Write opens it again and continues it.
  platform::Error Close();

 private:
  friend struct LoggerInternals;

  int64_t max() const;
  std::string filename() const;
  std::string dir() const;
  platform::Error openExistingOrNew(int64_t writeLen);
  platform::Error openNew();
  int64_t cutPartialRecord(const std::string& name, int64_t size) const;
  platform::Error rotate();
  platform::Error rotateOrKeep();
  platform::Error keepCurrent(platform::Error err);
  platform::WriteResult writeWhole(std::string_view p);
  platform::Error reserveFor(int64_t writeLen);
  void opened(platform::fs::File f, int64_t size);
  platform::Error close();
  int64_t getDay(platform::Time t) const;
  std::string freeBackupName(const std::string& name) const;

  void mill();
  void millRun();
  void runPass();
  platform::Error millRunOnce();
  platform::Result<std::vector<logInfo>> oldLogFiles() const;
  std::pair<std::string, std::string> prefixAndExt() const;

  // Writer state, guarded by mu_.
  int64_t size_ = 0;
  platform::fs::File file_;
  // The end of the space reserved for the open file, and whether its file system can reserve.
  int64_t reserved_ = 0;
  bool canReserve_ = false;
  std::mutex mu_;
  int64_t day_ = 0;
  // Set after a failed rotation: no new try before this time.
  std::optional<platform::Time> retryRotateAt_;

  // The signal to the backup worker: a queue of one (millSignal_), the once-guard that starts
  // the worker, and what the destructor needs to stop it.
  std::mutex millMu_;
  std::condition_variable millCv_;  // wakes the worker
  std::condition_variable idleCv_;  // tells waiters a pass has ended
  bool millSignal_ = false;
  bool millBusy_ = false;
  bool millStop_ = false;
  std::once_flag startMill_;
  std::thread millWorker_;
};

// The configuration fields as a JSON object with the keys "filename", "maxsize", "maxage",
// "maxbackups", "localtime", "compress" and "daily"; the state is never included.
boost::json::value ToJSON(const Logger& logger);

// Sets the configuration fields found in the JSON object (missing keys and nulls leave a field
// as it is; other keys are ignored). On a type error nothing is changed. Call before the first
// Write.
platform::Error FromJSON(const boost::json::value& json, Logger& logger);

}  // namespace quillorant
