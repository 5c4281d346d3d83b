// The report's reading of ".gz" log backups on corrupt, cut and multi-member input. The input
// is written to a file and read as dravlik-report reads a backup; the first byte says whether
// it is taken as it is (even) or first compressed as several gzip members, cut where later
// bytes say (odd). Properties, besides no crash, no exception and bounded memory:
// - input that is not a sequence of complete gzip (or zlib) members ends with a warning: the
//   reading stops with an error, never silently;
// - complete members are read whole, without a warning: the bytes read are their contents,
//   in order. The target inflates the file itself (plain zlib, not platform/gzip) and feeds
//   what it gets to a reader of its own; the report's reading must give the same byte count,
//   the same records (time, level, kind, message, fields, line count) and the same skipped
//   lines. A reader only counts what it was fed, so a dropped, repeated or reordered piece of
//   the decompressed text shows up here even when the byte count still matches.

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
#include "tools/report/fleet/fleet.h"
#include "tools/report/outputs/outputs.h"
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
  auto packed = platform::gzip::Compress(data, platform::gzip::kBestSpeed);
  require(packed.ok(), "compression succeeds", packed.ok() ? "" : packed.error().Message());
  return std::move(*packed);
}

// What a reader saw: records and skipped lines, the records as a running hash of everything
// they hold (bounded memory, however large the decompressed text).
struct Seen {
  int64_t records = 0;
  uint64_t hash = 1469598103934665603ull;  // FNV-1a

  void mix(std::string_view bytes) {
    for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
    // The length too, so that field boundaries count.
    for (int i = 0; i < 8; ++i)
      hash = (hash ^ ((bytes.size() >> (8 * i)) & 0xff)) * 1099511628211ull;
  }
  void add(const report::Record& r) {
    ++records;
    mix(std::to_string(r.time));
    mix(std::to_string(static_cast<int>(r.level)));
    mix(std::to_string(static_cast<int>(r.kind)));
    mix(r.message);
    mix(r.fields);
    mix(r.probe.id);
    mix(r.probe.took);
    mix(std::to_string(r.lines));
  }
};

std::string describe(const Seen& seen, const report::RecordReader& reader, int64_t bytes) {
  return std::to_string(bytes) + " bytes, " + std::to_string(seen.records) + " records, " +
         std::to_string(reader.SkippedLines()) + " skipped lines, hash " +
         std::to_string(seen.hash);
}

// The decompressed size when data is one or more complete members and nothing else; -1
// otherwise. Gives up (-2) past 256 MiB of output. Every decompressed byte goes to `oracle` in
// order. A zlib loop of its own, apart from platform/gzip on purpose: the expectation does not
// come from the code under test.
int64_t members(std::string_view data, report::RecordReader& oracle) {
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
    const size_t got = out.size() - zs.avail_out;
    oracle.Feed(std::string_view(out.data(), got));
    total += static_cast<int64_t>(got);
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
    Seen seen;
    report::RecordReader reader([&seen](const report::Record& r) { seen.add(r); });
    std::vector<std::string> warnings;
    int64_t read = report::ReadFile({path(), true}, reader, warnings);
    Seen oracleSeen;
    report::RecordReader oracle([&oracleSeen](const report::Record& r) { oracleSeen.add(r); });
    int64_t expected = members(file, oracle);
    if (expected >= 0) {
      require(warnings.empty(), "complete members read without a warning",
              warnings.empty() ? "" : warnings.front());
      oracle.EndOfFile();
      const std::string got = describe(seen, reader, read);
      const std::string want = describe(oracleSeen, oracle, expected);
      require(got == want, "complete members read whole and in order",
              "read " + got + "; the members hold " + want);
    } else if (expected == -1) {
      require(!warnings.empty(), "corrupt or cut input read with a warning");
    }
  } catch (const std::exception& e) {
    require(false, "no exception", e.what());
  }
  return 0;
}
