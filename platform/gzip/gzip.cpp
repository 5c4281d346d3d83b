/*
 * Pieces of input go through zlib into a 64-KiB stack buffer, and what comes out is appended to
 * the caller's string. Each stream keeps its z_stream and its error in one heap object, so a
 * failure, even one in the Deflater's constructor, comes back from later calls. Callers pass
 * pieces in order to Write and end with Finish. The one-shot helpers and the file compressor run
 * that same sequence over a string or over reads of a file.
 */
#include "platform/gzip/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <span>
#include <vector>

namespace platform::gzip {

namespace {

// zlib's counts are 32 bits wide: larger pieces go in part by part.
constexpr size_t kMaxPiece = size_t{1} << 30;
constexpr size_t kChunk = 64 * 1024;

// zlib may leave msg null; the text for the code then stands in, as in "gzip: deflateInit2: stream
// error" for level 42.
Error zlibError(const z_stream& zs, std::string_view step, int rc) {
  return Error::Format("gzip: {}: {}", step, zs.msg != nullptr ? zs.msg : zError(rc));
}

Bytef* bytes(const char* p) { return reinterpret_cast<Bytef*>(const_cast<char*>(p)); }

}  // namespace

// --- Deflater ------------------------------------------------------------------------------

struct Deflater::State {
  // Zeroed, so that zlib uses its own allocator. zlib's internal state points back to this struct,
  // so its address must not change after init.
  z_stream zs{};
  // zlib keeps a pointer to this header until it has written it out, so it lives as long as the
  // stream.
  gz_header header{};
  bool ready = false;
  Error err;
};

Deflater::Deflater(int level) : s_(std::make_unique<State>()) {
  // 15 + 16: the largest window, wrapped in a gzip header and trailer.
  int rc = deflateInit2(&s_->zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    s_->err = zlibError(s_->zs, "deflateInit2", rc);
    return;
  }
  s_->ready = true;
  s_->header.os = 255;
  // Has to come after deflateInit2 and before the first deflate call.
  rc = deflateSetHeader(&s_->zs, &s_->header);
  if (rc != Z_OK) s_->err = zlibError(s_->zs, "deflateSetHeader", rc);
}

Deflater::~Deflater() {
  if (s_->ready) deflateEnd(&s_->zs);
}

namespace {

// Runs deflate over in with flush, appending all it gives to out.
Error pump(z_stream& zs, std::string_view in, int flush, std::string& out) {
  char chunk[kChunk];
  size_t offset = 0;
  int rc;
  for (;;) {
    // An input of 2.5 GiB goes in as 1, 1 and 0.5 GiB. Empty input still makes one round with n =
    // 0, which is how Finish gets its Z_FINISH call.
    size_t n = std::min(in.size() - offset, kMaxPiece);
    zs.next_in = bytes(in.data() + offset);
    zs.avail_in = static_cast<uInt>(n);
    offset += n;
    // Only the last part carries the flush.
    const int f = offset == in.size() ? flush : Z_NO_FLUSH;
    // A full chunk means that zlib may hold more output; room left over means that it has taken
    // the whole part.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(chunk);
      zs.avail_out = sizeof chunk;
      rc = deflate(&zs, f);
      // Z_BUF_ERROR passes: it only says that there was nothing to do, as on a repeated empty
      // Write.
      if (rc == Z_STREAM_ERROR) return zlibError(zs, "deflate", rc);
      out.append(chunk, sizeof chunk - zs.avail_out);
    } while (zs.avail_out == 0);
    if (offset == in.size()) break;
  }
  zs.next_in = nullptr;  // `in` is not kept past this call
  if (flush == Z_FINISH && rc != Z_STREAM_END) return zlibError(zs, "deflate", rc);
  return {};
}

}  // namespace

Error Deflater::Write(std::string_view in, std::string& out) {
  if (s_->err) return s_->err;
  s_->err = pump(s_->zs, in, Z_NO_FLUSH, out);
  return s_->err;
}

Error Deflater::Finish(std::string& out) {
  if (s_->err) return s_->err;
  s_->err = pump(s_->zs, {}, Z_FINISH, out);
  return s_->err;
}

// --- Inflater ------------------------------------------------------------------------------

struct Inflater::State {
  InflateOptions options;
  z_stream zs{};
  bool started = false;     // a member has begun
  bool memberOpen = false;  // a member has begun and not yet ended
  bool full = false;
  // Counted over all members, while inflateReset zeroes zlib's own total.
  uint64_t produced = 0;
  Error err;

  Error fail(Error e) {
    zs.next_in = nullptr;
    zs.avail_in = 0;
    err = std::move(e);
    return err;
  }
};

Inflater::Inflater(std::unique_ptr<State> s) : s_(std::move(s)) {}

Result<Inflater> Inflater::New(InflateOptions options) {
  auto s = std::make_unique<State>();
  s->options = options;
  // 16 + 15: the gzip wrapper; 32 + 15: gzip or zlib, detected from the header.
  const int bits = options.wrapper == Wrapper::kGzip ? 16 + MAX_WBITS : 32 + MAX_WBITS;
  if (int rc = inflateInit2(&s->zs, bits); rc != Z_OK) return zlibError(s->zs, "inflateInit2", rc);
  return Inflater(std::move(s));
}

Inflater::~Inflater() {
  if (s_) inflateEnd(&s_->zs);
}

Inflater::Inflater(Inflater&&) noexcept = default;
Inflater& Inflater::operator=(Inflater&& other) noexcept {
  if (this != &other) {
    // State does not end its stream itself, so replacing s_ without this would leak zlib's memory.
    if (s_) inflateEnd(&s_->zs);
    s_ = std::move(other.s_);
  }
  return *this;
}

namespace {

// What is wrong, as the cause of "gzip: inflate: ...".
Error corrupt(std::string what) {
  return Error::Wrap(Error::New(std::move(what)), "gzip: inflate");
}

}  // namespace

Error Inflater::Write(std::string_view in, std::string& out) {
  State& s = *s_;
  if (s.err || s.full) return s.err;
  z_stream& zs = s.zs;
  const size_t limit = s.options.limit;
  char chunk[kChunk];
  size_t offset = 0;
  bool pending = false;  // zlib may hold output of input it has already taken
  for (;;) {
    if (zs.avail_in == 0 && offset < in.size()) {
      size_t n = std::min(in.size() - offset, kMaxPiece);
      zs.next_in = bytes(in.data() + offset);
      zs.avail_in = static_cast<uInt>(n);
      offset += n;
    }
    if (zs.avail_in == 0 && !pending) break;
    // A member begins only once a byte of it is there, so input that stops right after a trailer
    // leaves none open. The reset keeps the wrapper setting and the unread input.
    if (!s.memberOpen) {
      if (zs.avail_in == 0) break;
      if (s.started) {
        if (s.options.members == Members::kOne) {
          return s.fail(corrupt("data after the end of the stream"));
        }
        // Another member follows the last one: the stream decodes to the concatenation.
        inflateReset(&zs);
      }
      s.started = s.memberOpen = true;
    }
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof chunk - zs.avail_out;
    // With a limit of 100,000, a first full chunk gives 65,536 bytes; a second would make 131,072,
    // so only 34,464 of it are appended. Output that just equals the limit does not stop the
    // stream, so its trailer is still checked.
    if (limit > 0 && s.produced + produced > limit) {
      out.append(chunk, limit - s.produced);
      s.produced = limit;
      s.full = true;
      zs.next_in = nullptr;
      zs.avail_in = 0;
      return {};
    }
    out.append(chunk, produced);
    s.produced += produced;
    pending = zs.avail_out == 0;
    if (rc == Z_STREAM_END) {
      s.memberOpen = false;
      pending = false;
      continue;
    }
    // When the last output filled the chunk exactly, the extra call has nothing to give and
    // returns Z_BUF_ERROR; that ends the piece and is no failure.
    if (rc == Z_OK || (rc == Z_BUF_ERROR && zs.avail_in == 0)) continue;
    return s.fail(zs.msg != nullptr ? corrupt(zs.msg) : zlibError(zs, "inflate", rc));
  }
  zs.next_in = nullptr;  // `in` is not kept past this call
  return {};
}

Error Inflater::Finish() {
  State& s = *s_;
  if (s.err || s.full) return s.err;
  if (s.memberOpen || (s.options.members == Members::kOne && !s.started)) {
    return s.fail(Error::New("gzip: unexpected EOF"));
  }
  return {};
}

bool Inflater::Full() const { return s_->full; }

uint64_t Inflater::Produced() const { return s_->produced; }

// --- one-shot and files --------------------------------------------------------------------

Result<std::string> Compress(std::string_view data, int level) {
  Deflater d(level);
  std::string out;
  Error err = d.Write(data, out);
  if (!err) err = d.Finish(out);
  if (err) return err;
  return out;
}

Result<std::string> Decompress(std::string_view data, InflateOptions options) {
  auto inflater = Inflater::New(options);
  if (!inflater.ok()) return inflater.error();
  std::string out;
  Error err = inflater->Write(data, out);
  if (!err) err = inflater->Finish();
  if (err) return err;
  // Neither Write nor Finish reports the limit, so without this question a cut-off text would pass
  // as the whole one.
  if (inflater->Full()) {
    return Error::Format("gzip: inflate: output over the limit of {} bytes", options.limit);
  }
  return out;
}

Error CompressFile(fs::File& src, fs::File& dst, int level) {
  Deflater d(level);
  std::vector<char> buf(kChunk);
  std::string out;
  for (;;) {
    auto n = src.Read(std::span<char>(buf.data(), buf.size()));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (Error err = d.Write(std::string_view(buf.data(), *n), out)) return err;
    // zlib gathers input before it gives output, so a round may have nothing to write.
    if (!out.empty()) {
      if (Error err = dst.Write(out).err) return err;
      out.clear();
    }
  }
  if (Error err = d.Finish(out)) return err;
  return dst.Write(out).err;
}

}  // namespace platform::gzip
