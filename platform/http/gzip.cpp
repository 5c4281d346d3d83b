#include <zlib.h>

#include <algorithm>

#include "platform/http/internal.h"

namespace platform::http::internal {

Result<std::string> Gunzip(std::string_view data) {
  if (data.empty()) return std::string();  // nothing was sent, so nothing was cut
  z_stream zs{};
  // 16 + MAX_WBITS: expect the gzip wrapper, not zlib's.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error::New("gzip: cannot initialise");
  std::string out;
  char chunk[64 * 1024];
  size_t offset = 0;
  int rc = Z_OK;
  for (;;) {
    if (zs.avail_in == 0 && offset < data.size()) {
      // avail_in is 32 bits wide: feed large bodies piece by piece.
      size_t n = std::min<size_t>(data.size() - offset, 1u << 30);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
      zs.avail_in = static_cast<uInt>(n);
      offset += n;
    }
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - zs.avail_out);
    if (rc == Z_STREAM_END) {
      // Another member may follow (concatenated gzip streams decode to the concatenation).
      if (zs.avail_in == 0 && offset == data.size()) break;
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && offset == data.size()) {
      inflateEnd(&zs);
      return Error::New("gzip: unexpected EOF");
    }
    if (rc == Z_BUF_ERROR) continue;
    std::string reason = zs.msg != nullptr ? zs.msg : "invalid data";
    inflateEnd(&zs);
    return Error::New("gzip: " + reason);
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace platform::http::internal
