// The probe's detail: a traced request's phases as outcome fields, the certificate record, and
// the DRAVLIK_DETAIL setting.

#include <string_view>

#include <fmt/format.h>

#include "platform/format/format.h"
#include "platform/time/clock.h"
#include "tools/probe/messages.h"
#include "tools/probe/probe.h"

namespace probe {

using platform::http::Phase;

platform::Result<bool> DetailSetting(const char* value) {
  // A string_view must not be built from a null pointer, so an unset variable becomes the empty
  // string and then counts as off. The comparisons are exact: "01" and " 1" match neither and end
  // in the error, quoted so that stray blanks show.
  const std::string_view v = value != nullptr ? value : "";
  if (v.empty() || v == "0") return false;
  if (v == "1") return true;
  return platform::Error::New(
      fmt::format("dravlik: {} must be 1 (detail on), or 0, empty or unset (detail off), not {}",
                  kDetailVariable, platform::Quote(v)));
}

platform::log::Fields DetailFields(const platform::http::RequestTrace& trace) {
  platform::log::Fields fields;
  size_t index = 0;
  for (const platform::http::HopTrace& hop : trace) {
    // The first hop's keys stay bare; the second hop's get "h1.", so hops cannot overwrite each
    // other's fields.
    const std::string prefix = index == 0 ? std::string() : fmt::format("h{}.", index);
    ++index;
    auto put = [&](std::string_view key, std::string value) {
      fields.insert_or_assign(prefix + std::string(key), std::move(value));
    };
    if (!hop.addr.empty()) put("addr", hop.addr);
    if (!hop.target.empty()) put("target", hop.target);
    if (hop.reused) put("reused", "1");
    for (size_t p = 0; p < platform::http::kPhaseCount; ++p) {
      // Tests whether the phase has a duration at all, not its size: a phase that took no
      // measurable time still gets a field.
      if (hop.took[p]) put(PhaseName(static_cast<Phase>(p)), fmt::format("{}", *hop.took[p]));
    }
    if (!hop.tlsVersion.empty()) put("tlsver", hop.tlsVersion);
    if (hop.failed) put("fail", std::string(PhaseName(*hop.failed)));
  }
  return fields;
}

std::string QuoteName(std::string_view name) {
  std::string out = "\"";
  while (!name.empty()) {
    const auto c = static_cast<unsigned char>(name.front());
    // A length of 0 marks bytes that are not valid UTF-8. They are then taken one at a time: the
    // cut sequence E2 82 comes out as \xe2\x82, and scanning resumes at the very next byte.
    size_t len = c < 0x80 ? 1 : platform::Utf8SequenceLength(name);
    // C1 controls (U+0080 to U+009F) are control characters too.
    const bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(name[1]) < 0xA0;
    if (len > 1 && !c1) {
      out.append(name.substr(0, len));
      name.remove_prefix(len);
      continue;
    }
    if (len == 0) len = 1;
    // Reached by ASCII, invalid bytes and C1 controls. U+0085 is the two bytes C2 85, so both are
    // escaped here, while U+00A0 (C2 A0) was copied whole above.
    for (size_t i = 0; i < len; ++i) {
      const auto b = static_cast<unsigned char>(name[i]);
      switch (b) {
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (b < 0x20 || b >= 0x7f) {
            out += fmt::format("\\x{:02x}", b);
          } else {
            out += static_cast<char>(b);
          }
      }
    }
    name.remove_prefix(len);
  }
  out += '"';
  return out;
}

// The arguments must stay in the order of the placeholders in kCertificate. Names can hold spaces,
// quotes or line breaks, so they go through QuoteName; the times are turned to UTC before
// formatting.
std::string CertificateMessage(const platform::http::CertificateSummary& cert) {
  auto utc = [](platform::Time t) { return platform::FormatRFC3339(platform::InUtc(t)); };
  return fmt::format(messages::kCertificate, QuoteName(cert.subject), QuoteName(cert.issuer),
                     cert.serial, utc(cert.notBefore), utc(cert.notAfter), cert.sha256,
                     utc(cert.chainExpiry), QuoteName(cert.chainExpirySubject),
                     cert.chainExpiryDepth);
}

}  // namespace probe
