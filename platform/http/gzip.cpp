#include <zlib.h>

#include <algorithm>

#include "platform/http/internal.h"

namespace platform::http::internal {

struct GzipDecoder::State {
  z_stream zs{};
  bool ready = false;
  bool started = false;     // a member has begun
  bool memberOpen = false;  // a member has begun and not yet ended
  bool stopped = false;
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
  // 16 + MAX_WBITS: expect the gzip wrapper, not zlib's.
  state_->ready = inflateInit2(&state_->zs, 16 + MAX_WBITS) == Z_OK;
  if (!state_->ready) err_ = Error::New("gzip: cannot initialise");
}

GzipDecoder::~GzipDecoder() {
  if (state_->ready) inflateEnd(&state_->zs);
}

bool GzipDecoder::Write(std::string_view data, std::string& out, size_t limit) {
  State& s = *state_;
  if (!s.ready || s.stopped) return false;
  z_stream& zs = s.zs;
  char chunk[64 * 1024];
  size_t offset = 0;
  bool pending = false;  // zlib may hold output of input it has already taken
  for (;;) {
    if (zs.avail_in == 0 && offset < data.size()) {
      // avail_in is 32 bits wide: feed large pieces part by part.
      size_t n = std::min<size_t>(data.size() - offset, 1u << 30);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
      zs.avail_in = static_cast<uInt>(n);
      offset += n;
    }
    if (zs.avail_in == 0 && !pending) break;
    if (!s.memberOpen) {
      if (zs.avail_in == 0) break;
      // Another member follows the last one: the stream decodes to the concatenation.
      if (s.started) inflateReset(&zs);
      s.started = s.memberOpen = true;
    }
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t produced = sizeof chunk - zs.avail_out;
    if (limit > 0 && out.size() + produced > limit) {
      out.append(chunk, limit - out.size());
      s.stopped = true;
      return true;
    }
    out.append(chunk, produced);
    pending = produced == sizeof chunk;
    if (rc == Z_STREAM_END) {
      s.memberOpen = false;
      pending = false;
      continue;
    }
    if (rc == Z_OK || (rc == Z_BUF_ERROR && zs.avail_in == 0)) continue;
    err_ = Error::New(std::string("gzip: ") + (zs.msg != nullptr ? zs.msg : "invalid data"));
    s.stopped = true;
    return false;
  }
  zs.next_in = nullptr;  // `data` is not kept past this call
  return false;
}

void GzipDecoder::Finish() {
  if (!err_ && !state_->stopped && state_->memberOpen) {
    err_ = Error::New("gzip: unexpected EOF");
  }
}

Result<std::string> Gunzip(std::string_view data) {
  GzipDecoder decoder;
  std::string out;
  decoder.Write(data, out, 0);
  decoder.Finish();
  if (decoder.Err()) return decoder.Err();
  return out;
}

}  // namespace platform::http::internal
