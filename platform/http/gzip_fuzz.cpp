// Feeds raw bytes to the client's gzip decoder. Besides not crashing, the decoder must:
// - fail only with "gzip: ..." texts;
// - decode anything it accepted the same way again after re-compressing it;
// - give back exactly the bytes that were compressed, for the input itself compressed;
// - call every proper prefix of a complete stream "gzip: unexpected EOF";
// - with an output bound (GzipDecoder, fed piece by piece), never give more than the bound, say
//   so exactly when the output would have gone past it, and give a prefix of the whole output.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/gzip/gzip.h"
#include "platform/http/internal.h"

namespace {

void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "gzip_fuzz: property violated: %s\n", what);
    std::abort();
  }
}

// One gzip member holding data.
std::string compress(std::string_view data) {
  auto packed = platform::gzip::Compress(data, platform::gzip::kBestSpeed);
  require(packed.ok(), "compression succeeds");
  return std::move(*packed);
}

bool isGzipError(const platform::Error& err) {
  return std::string_view(err.Message()).substr(0, 6) == "gzip: ";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using platform::http::internal::Gunzip;
  using platform::http::internal::GzipDecoder;
  std::string_view data(reinterpret_cast<const char*>(bytes), size);

  auto decoded = Gunzip(data);
  if (decoded.ok()) {
    auto again = Gunzip(compress(*decoded));
    require(again.ok() && *again == *decoded, "re-compressed output decodes to the same text");
  } else {
    require(isGzipError(decoded.error()), "errors read \"gzip: ...\"");
  }

  // The bound and the piece size come from the first bytes; the same stream decoded piece by
  // piece under the bound. Both the input and its compressed form are tried.
  if (size >= 2) {
    const size_t limit = 1 + (size_t{bytes[0]} << 4 | bytes[1] >> 4) * 16;  // 1 .. 65521
    const size_t piece = 1 + (bytes[1] & 0x0f) * 97;
    std::string whole = decoded.ok() ? *decoded : std::string();
    std::string packedInput = compress(data);
    for (std::string_view stream : {data, std::string_view(packedInput)}) {
      std::string expected = stream.data() == data.data() ? whole : std::string(data);
      GzipDecoder decoder(limit);
      std::string out;
      platform::Error err;
      for (size_t at = 0; at < stream.size() && !decoder.Full() && !err; at += piece) {
        err = decoder.Write(stream.substr(at, piece), out);
        require(out.size() <= limit, "the output never exceeds the bound");
      }
      const bool over = decoder.Full();
      if (over) {
        require(!err, "a stream stopped by the bound has no error");
        require(out.size() == limit, "output stopped by the bound holds exactly the bound");
        require(!decoder.Finish(), "a stream stopped by the bound is not cut");
      } else if (!err) {
        err = decoder.Finish();
      }
      if (err) require(isGzipError(err), "errors read \"gzip: ...\"");
      if (!err && (decoded.ok() || stream.data() != data.data())) {
        require(std::string_view(expected).starts_with(out), "bounded output is a prefix");
        require(over == (expected.size() > limit), "the bound is reported exactly when passed");
      }
    }
  }

  std::string packed = compress(data);
  auto plain = Gunzip(packed);
  require(plain.ok() && *plain == data, "a compressed input decodes to itself");
  // A cut somewhere chosen by the input; an empty body is no stream at all.
  size_t cut = size == 0 ? 0 : (bytes[0] * packed.size()) / 256;
  if (cut > 0) {
    auto cutResult = Gunzip(std::string_view(packed).substr(0, cut));
    require(!cutResult.ok() && cutResult.error().Message() == "gzip: unexpected EOF",
            "a cut stream is an unexpected EOF");
  }
  return 0;
}
