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

// Decompresses a stream piece by piece. Each call fails in one way of its own, so a caller
// that words failures its own way knows which one it has: New with "gzip: inflateInit2: ..."
// (zlib could not start), Write with "gzip: inflate: <what is wrong>" (corrupt data), Finish
// with "gzip: unexpected EOF" (the input ended inside a member). A corrupt-data error wraps
// what is wrong, in zlib's words (or the Inflater's own), as its Cause(); when zlib gave no
// words it has no cause and the text names zlib's error code. After a failure the Inflater
// takes nothing more and every call gives the same error.
//
// Reaching the output limit is no failure: Write then gives no error, Full() turns true, and
// from then on Write takes nothing and Finish gives no error.
class Inflater {
 public:
  static Result<Inflater> New(InflateOptions options = {});
  ~Inflater();
  Inflater(Inflater&&) noexcept;
  Inflater& operator=(Inflater&&) noexcept;

  // Decompresses the next piece and appends the output to out. Output produced before a
  // failure is appended too; when the limit stops it, exactly limit bytes have been given in
  // all.
  Error Write(std::string_view in, std::string& out);
  // Called at the end of the input: "gzip: unexpected EOF" when a member was begun and not
  // ended (with Members::kOne, also when none was begun).
  Error Finish();

  // True when the output would have passed the limit: decoding stopped there.
  bool Full() const;
  // The output bytes given so far.
  uint64_t Produced() const;

 private:
  struct State;
  explicit Inflater(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// data as one gzip member.
Result<std::string> Compress(std::string_view data, int level = kDefaultLevel);

// The whole decompressed stream, as an Inflater with options gives it and then finishes. Output
// over the limit is no whole stream: it fails with "gzip: inflate: output over the limit of
// <limit> bytes".
Result<std::string> Decompress(std::string_view data, InflateOptions options = {});

// Compresses what is left to read of src into one gzip member written to dst. The files stay
// open; on an error dst may hold part of the stream, which the caller removes.
Error CompressFile(fs::File& src, fs::File& dst, int level = kDefaultLevel);

}  // namespace platform::gzip
