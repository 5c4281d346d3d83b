#include "platform/http/testing/testing.h"

#include <algorithm>
#include <cstdlib>

#include "platform/gzip/gzip.h"

namespace platform::http::httptest {

std::string Gzip(std::string_view data) {
  auto packed = gzip::Compress(data);
  if (!packed.ok()) std::abort();
  return std::move(*packed);
}

namespace {

// One gzip member holding `count` zero bytes.
std::string gzipZerosMember(uint64_t count) {
  static const char zeros[1 << 20] = {};
  gzip::Deflater deflater(gzip::kBestCompression);
  std::string out;
  for (uint64_t left = count; left > 0;) {
    const uint64_t n = std::min<uint64_t>(left, sizeof zeros);
    if (Error err = deflater.Write(std::string_view(zeros, n), out)) std::abort();
    left -= n;
  }
  if (Error err = deflater.Finish(out)) std::abort();
  return out;
}

}  // namespace

std::string GzipZeros(uint64_t count) {
  // Members decode to their concatenation: one member of 16 MiB, repeated, is quick to make.
  constexpr uint64_t kPiece = 16 << 20;
  const std::string piece = gzipZerosMember(std::min(count, kPiece));
  std::string out;
  for (uint64_t n = 0; n < count / kPiece; ++n) out += piece;
  if (count < kPiece) return piece;
  if (count % kPiece != 0) out += gzipZerosMember(count % kPiece);
  return out;
}

}  // namespace platform::http::httptest
