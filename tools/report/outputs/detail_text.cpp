// The detail in the text report, and the certificate warning every output shares.

#include <iterator>

#include <fmt/format.h>

#include "tools/report/outputs/detail.h"
#include "tools/report/outputs/labels.h"

namespace report {

using platform::Duration;

// Relies on the stamp's layout: ten characters of date, one separator, then the time to the
// second, 19 in all. What follows is cut, not rounded, so 12:34:56.999 stays at second 56.
std::string FormatUtcSecond(Millis t) {
  std::string s = FormatStamp(t).substr(0, 19);
  s[10] = 'T';
  return s + "Z";
}

// An empty result means there is nothing to warn about, and callers test for that. ExpiryWarning()
// must be true only when earliestExpiry is set, because the optional is dereferenced below without
// another check.
std::string CertificateWarning(const DetailReport& d) {
  if (!d.ExpiryWarning()) return {};
  const int64_t days = d.DaysLeft();
  // The comparison is with the report's own reference time, not the clock, so the same log gives
  // the same text later. An expiry equal to the reference still reads as "expires in".
  const std::string when = *d.earliestExpiry < d.certificateReference
                               ? "expired"
                               : fmt::format("expires in {} day{}", days, days == 1 ? "" : "s");
  return fmt::format("the certificate chain of {} {} ({})", d.earliestExpirySubject, when,
                     FormatUtcSecond(*d.earliestExpiry));
}

// Sums over the listed addresses alone. It is the denominator of the "of fails" column, so the
// shares there add up to 100% apart from rounding.
int64_t FailedWithAddress(const DetailReport& d) {
  int64_t failed = 0;
  for (const AddressUse& a : d.addresses) failed += a.failed;
  return failed;
}

// A zero whole gives 0.0 instead of a division by zero. Multiplying by 100.0 first keeps the
// arithmetic in floating point: 1 of 8 is 12.5, not 0.
double SharePercent(int64_t part, int64_t whole) {
  return whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

namespace {

// A text from the log made safe for a terminal (the detail's values hold no space, comma or
// line break, but a hostile log may still hold control characters).
std::string plain(std::string_view s) {
  std::string out;
  for (char c : s) {
    // Where char is signed, the bytes of a UTF-8 character are negative and would pass the test
    // below as control characters; the cast keeps them as they are.
    const auto u = static_cast<unsigned char>(c);
    // An escape byte, for instance, comes out as the four visible characters \x1b.
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out += c;
    }
  }
  return out;
}

// The index doubles as the Phase value, so the phases array must follow the order of the enum.
// Durations are turned into text first, so that the column width pads the whole text, unit
// included.
void phaseTable(std::string& out, const PhaseTable& t, std::string_view indent) {
  auto it = std::back_inserter(out);
  for (int i = 0; i < kPhases; ++i) {
    const PhaseStats& s = t.phases[i];
    if (s.count == 0) continue;
    fmt::format_to(it, "{}{:<20} {:>7}  p50 {:>10}  p90 {:>10}  p99 {:>10}  max {:>10}\n", indent,
                   PhaseName(static_cast<Phase>(i)), s.count, fmt::format("{}", s.p50),
                   fmt::format("{}", s.p90), fmt::format("{}", s.p99), fmt::format("{}", s.max));
  }
}

// The phases of the successful probes, overall and per task.
void phases(std::string& out, const DetailReport& d) {
  // The iterator holds just a pointer to the string and appends through it, so it stays valid
  // while phaseTable appends to the same string.
  auto it = std::back_inserter(out);
  fmt::format_to(it,
                 "\nphases of the successful probes ({} probes with detail; nearest-rank "
                 "percentiles, a probe's phase summed over its redirects):\n",
                 d.probes);
  phaseTable(out, d.overall, "  ");
  for (const auto& [task, t] : d.tasks) {
    fmt::format_to(it, "  {}:\n", plain(TaskText(task)));
    phaseTable(out, t, "    ");
  }
}

void outagePhases(std::string& out, const DetailReport& d) {
  auto it = std::back_inserter(out);
  if (!d.outages.empty()) out += "\noutages, the phase that failed:\n";
  for (const OutagePhase& o : d.outages) {
    fmt::format_to(it, "  {}  {:>9}  ", FormatStamp(o.start), FormatMillis(o.end - o.start));
    // Without a phase, count and the run times say nothing, so just the number of failures with
    // detail is printed.
    if (o.phase) {
      fmt::format_to(it, "{}: {} of {} failures with detail, ran {} (median), {} (longest)\n",
                     PhaseName(*o.phase), o.count, o.withDetail, o.ranMedian, o.ranMax);
    } else {
      fmt::format_to(it, "no phase failed ({} failures with detail)\n", o.withDetail);
    }
  }
}

void addresses(std::string& out, const DetailReport& d) {
  auto it = std::back_inserter(out);
  const int64_t failed = FailedWithAddress(d);
  fmt::format_to(it, "\naddresses dialled: {}\n", d.addresses.size());
  if (!d.addresses.empty()) {
    fmt::format_to(it, "  {:<40}  {:>7}  {:>7}  {:>7}  {:>8}  {}\n", "address (via proxy: target)",
                   "hops", "probes", "failed", "of fails", "first .. last");
  }
  for (const AddressUse& a : d.addresses) {
    std::string name = plain(a.addr);
    // A target is present when the hop went through a proxy; the name then reads as the proxy's
    // address, an arrow and the target, as the column heading says.
    if (!a.target.empty()) name += " -> " + plain(a.target);
    // The share takes seven characters plus the percent sign, which matches the eight of its
    // heading. A name longer than 40 characters is not cut and pushes its row to the right.
    fmt::format_to(it, "  {:<40}  {:>7}  {:>7}  {:>7}  {:>7.1f}%  {} .. {}\n", name, a.hops,
                   a.probes, a.failed, SharePercent(a.failed, failed), FormatStamp(a.first),
                   FormatStamp(a.last));
  }
  if (d.addressesDropped > 0) {
    fmt::format_to(it, "  (and {} hops to further addresses)\n", d.addressesDropped);
  }
}

void certificates(std::string& out, const DetailReport& d) {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "\ncertificates seen: {}\n", d.certificates.size());
  for (const CertificateSeen& c : d.certificates) {
    fmt::format_to(it, "  {}{}\n    issuer {}, serial {}, sha256 {}\n", plain(c.subject),
                   c.current ? "" : " (replaced)", plain(c.issuer), plain(c.serial),
                   plain(c.sha256));
    fmt::format_to(it,
                   "    valid {} .. {}; chain expires {} ({}, depth {}); seen by task {} "
                   "{} .. {}\n",
                   FormatUtcSecond(c.notBefore), FormatUtcSecond(c.notAfter),
                   FormatUtcSecond(c.chainExpiry), plain(c.chainExpirySubject), c.chainExpiryDepth,
                   plain(c.tasks), FormatStamp(c.first), FormatStamp(c.last));
  }
  if (d.earliestExpiry) {
    fmt::format_to(it, "  earliest expiry in use: {} ({} days left)\n",
                   FormatUtcSecond(*d.earliestExpiry), d.DaysLeft());
  }
  if (std::string w = CertificateWarning(d); !w.empty()) {
    fmt::format_to(it, "warning: {}\n", w);
  }
}

}  // namespace

// Fixes the order of the sections and the conditions for them in one place, while the caller's
// functions decide the format.
void WriteDetail(std::string& out, const Report& r, const DetailSections& sections) {
  const DetailReport& d = r.detail;
  if (d.Empty()) return;
  // A log can hold certificate records without any probe detail, so the certificates are written
  // outside this test.
  if (d.probes > 0) {
    sections.phases(out, d);
    sections.outagePhases(out, d);
    sections.addresses(out, d);
  }
  sections.certificates(out, d);
}

void DetailText(std::string& out, const Report& r) {
  // The members are filled by position and the four functions have the same signature, so a
  // swapped pair would compile and print the sections in the wrong order.
  WriteDetail(out, r, {phases, outagePhases, addresses, certificates});
}

}  // namespace report
