// The CSV's detail columns.

#include <iterator>

#include <fmt/format.h>

#include "tools/report/outputs/detail.h"

namespace report {

namespace {

constexpr std::string_view kHeader =
    ",addr,target,hops,reused,dns_ms,connect_ms,proxy_ms,tls_ms,send_ms,wait_ms,read_ms,tlsver,"
    "fail";
// The columns of a row without detail: one comma per column.
constexpr size_t kColumns = 13;

}  // namespace

std::string_view CsvDetailHeader() { return kHeader; }

std::string CsvDetailColumns(const Probe& p) {
  std::vector<Hop> hops = ParseHops(p.detail);
  if (hops.empty()) return std::string(kColumns, ',');
  std::string out;
  auto it = std::back_inserter(out);
  // The values hold no comma, quote or line break (the probe writes none); a hostile log's
  // would end the field, so they are cut there.
  auto text = [&](std::string_view v) {
    out += ',';
    out += v.substr(0, v.find_first_of(",\"\r\n"));
  };
  const Hop& last = hops.back();
  text(last.addr);
  text(last.target);
  fmt::format_to(it, ",{},{}", hops.size(), last.reused ? 1 : 0);
  // Each phase summed over the hops (none: empty).
  for (int i = 0; i < kPhases; ++i) {
    int64_t sum = -1;
    for (const Hop& h : hops) {
      if (h.ns[i] >= 0) sum = std::max<int64_t>(sum, 0) + h.ns[i];
    }
    out += ',';
    if (sum >= 0) fmt::format_to(it, "{:.3f}", static_cast<double>(sum) / 1e6);
  }
  text(last.tlsver);
  out += ',';
  for (const Hop& h : hops) {
    if (h.fail >= 0) out += PhaseKey(static_cast<Phase>(h.fail));
  }
  return out;
}

void CsvWidenRows(std::string_view chunk, bool& quoted, std::string& out) {
  for (char c : chunk) {
    if (c == '"') quoted = !quoted;
    if (c == '\r' && !quoted) out.append(kColumns, ',');
    out += c;
  }
}

}  // namespace report
