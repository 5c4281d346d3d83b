// The report's reading of ".gz" log backups on corrupt, cut and multi-member input. The input
// is written to a file and read as dravlik-report reads a backup; the first byte says whether
// it is taken as it is (even) or first compressed as several gzip members, cut where later
// bytes say (odd). Properties, besides no crash, no exception and bounded memory:
// - input that is not a sequence of complete gzip (or zlib) members ends with a warning: the
//   reading stops with an error, never silently;
// - complete members are read whole, without a warning: the bytes read are their contents.

#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gzip/gzip.h"
#include "tools/report/report.h"

namespace {

void require(bool ok, const char* what, std::string_view shown = {}) {
  if (!ok) {
    std::fprintf(stderr, "report_gzip_fuzz: property violated: %s: %.*s\n", what,
                 static_cast<int>(shown.size()), shown.data());
    std::abort();
  }
}

std::string compress(std::string_view data) {
  return platform::gzip::Compress(data, platform::gzip::kBestSpeed);
}

// The decompressed size when data is one or more complete members and nothing else; -1
// otherwise. Gives up (-2) past 256 MiB of output. A zlib loop of its own, apart from
// platform/gzip on purpose: the expectation does not come from the code under test.
int64_t members(std::string_view data) {
  if (data.empty()) return -1;
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return -2;
  std::vector<char> out(1 << 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int64_t total = 0;
  int64_t result = -1;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    total += static_cast<int64_t>(out.size() - zs.avail_out);
    if (total > (int64_t{256} << 20)) {
      result = -2;
      break;
    }
    if (rc == Z_STREAM_END) {
      if (zs.avail_in == 0) {
        result = total;
        break;
      }
      inflateReset(&zs);
      continue;
    }
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;
    break;  // corrupt, or cut (no progress without more input)
  }
  inflateEnd(&zs);
  return result;
}

std::string path() {
  static const std::string p = "/tmp/report_gzip_fuzz." + std::to_string(getpid()) + ".log.gz";
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  std::string file;
  if (bytes[0] % 2 == 0) {
    file.assign(rest);
  } else {
    // Members of pieces of the rest, the piece length from the first byte; then maybe a cut.
    const size_t piece = 1 + bytes[0] / 2 * 3;
    for (size_t at = 0; at < rest.size(); at += piece) file += compress(rest.substr(at, piece));
    if (rest.empty()) file = compress("");
    if (bytes[0] & 0x40) file.resize(file.size() * (bytes[0] & 0x3f) / 64);
  }
  std::FILE* f = std::fopen(path().c_str(), "wb");
  require(f != nullptr && std::fwrite(file.data(), 1, file.size(), f) == file.size() &&
              std::fclose(f) == 0,
          "write the input file");

  try {
    int64_t records = 0;
    report::RecordReader reader([&records](const report::Record&) { ++records; });
    std::vector<std::string> warnings;
    int64_t read = report::ReadFile({path(), true}, reader, warnings);
    int64_t expected = members(file);
    if (expected >= 0) {
      require(warnings.empty(), "complete members read without a warning",
              warnings.empty() ? "" : warnings.front());
      require(read == expected, "complete members read whole");
    } else if (expected == -1) {
      require(!warnings.empty(), "corrupt or cut input read with a warning");
    }
    require(reader.Records() == records, "every record counted");
  } catch (const std::exception& e) {
    require(false, "no exception", e.what());
  }
  return 0;
}
