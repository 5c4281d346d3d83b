#pragma once

// gzip streams over zlib: compression and decompression piece by piece (each stream an RAII
// object), one-shot helpers, and compression of one open file into another. Every size a peer
// decides has a bound: an Inflater stops at its output limit.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/fs/fs.h"

namespace platform::gzip {

// zlib's compression levels: 1 (fastest) to 9 (smallest); kDefaultLevel is zlib's choice (6).
inline constexpr int kDefaultLevel = -1;
inline constexpr int kBestSpeed = 1;
inline constexpr int kBestCompression = 9;

// Compresses into one gzip member, piece by piece. The header names no file and holds
// modification time 0 and operating system "unknown" (255), so that the same content at the
// same level compresses to the same bytes on every platform. zlib's failures read
// "gzip: <step>: <zlib's message>"; after one, the stream is dead and gives it again.
class Deflater {
 public:
  explicit Deflater(int level = kDefaultLevel);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Compresses the next piece, appending what zlib has ready to out.
  Error Write(std::string_view in, std::string& out);
  // Ends the member: appends the rest of the compressed data and the trailer to out.
  Error Finish(std::string& out);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The header an Inflater accepts.
enum class Wrapper {
  kGzip,        // gzip only
  kGzipOrZlib,  // gzip or zlib, told apart by the first bytes of each member
};

// How many members make a stream.
enum class Members {
  kOne,   // exactly one; anything after it is corrupt data, and empty input is cut
  kMany,  // any number, decoding to their concatenation; empty input decodes to nothing
};

struct InflateOptions {
  Wrapper wrapper = Wrapper::kGzip;
  Members members = Members::kMany;
  // The most output bytes in all; 0 means no limit.
  size_t limit = 0;
};

// What stopped an Inflater.
enum class Failure {
  kNone,
  kInit,     // zlib could not start ("gzip: inflateInit2: ...")
  kCorrupt,  // corrupt data ("gzip: inflate: <reason>")
  kLimit,    // the output would have passed the limit
  kCut,      // the input ended inside a member ("gzip: unexpected EOF")
};

// Decompresses a stream piece by piece. After a failure it takes nothing more and every call
// gives the same error.
class Inflater {
 public:
  explicit Inflater(InflateOptions options = {});
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Decompresses the next piece and appends the output to out. Output produced before a
  // failure is appended too; when the limit stops it, exactly limit bytes have been given in
  // all (the error then satisfies IsLimitExceeded).
  Error Write(std::string_view in, std::string& out);
  // Called at the end of the input: "gzip: unexpected EOF" when a member was begun and not
  // ended (with Members::kOne, also when none was begun).
  Error Finish();

  Failure Failed() const;
  // For kCorrupt, what is wrong in zlib's words ("incorrect header check"); empty when zlib
  // gave no words.
  std::string_view Reason() const;
  // The output bytes given so far.
  uint64_t Produced() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// True when err is an Inflater's (or Decompress's) "output over the limit".
bool IsLimitExceeded(const Error& err);

// data as one gzip member.
std::string Compress(std::string_view data, int level = kDefaultLevel);

// The whole decompressed stream, as an Inflater with options gives it and then finishes.
Result<std::string> Decompress(std::string_view data, InflateOptions options = {});

// Compresses what is left to read of src into one gzip member written to dst. The files stay
// open; on an error dst may hold part of the stream, which the caller removes.
Error CompressFile(fs::File& src, fs::File& dst, int level = kDefaultLevel);

}  // namespace platform::gzip
