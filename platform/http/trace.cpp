// Per-request timing (RequestTrace) and the description of a server's certificate chain.

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include <fmt/format.h>

#include "platform/http/http.h"

namespace platform::http {

std::string_view PhaseName(Phase phase) {
  // Indexed by the enumerator's value, so the order here must follow the Phase enumerators.
  static constexpr std::string_view kNames[kPhaseCount] = {"dns",  "connect", "proxy", "tls",
                                                           "send", "wait",    "read"};
  return kNames[static_cast<size_t>(phase)];
}

// Only the count goes back to zero: the old entries stay in hops_, and BeginHop clears and reuses
// them.
void RequestTrace::Start(Clock::time_point start) {
  used_ = 0;
  last_ = start;
  lastPhase_.reset();
}

HopTrace& RequestTrace::BeginHop() {
  if (used_ == hops_.size()) hops_.emplace_back();
  // A hop starts where the last recorded phase ended, not at the present time, so its first phase
  // also covers the gap between.
  hopStart_ = last_;
  lastPhase_.reset();
  HopTrace& hop = hops_[used_++];
  hop.addr.clear();
  hop.target.clear();
  hop.reused = false;
  hop.took.fill(std::nullopt);
  hop.failed.reset();
  hop.tlsVersion.clear();
  hop.certificates.clear();
  return hop;
}

void RequestTrace::RestartHop() {
  // The failed attempt's time is not lost: it goes to the first phase of the next one.
  last_ = hopStart_;
  // Gives the slot back so that BeginHop clears and returns the same entry. A hop must have begun,
  // or the count would wrap below zero.
  --used_;
  BeginHop();
}

void RequestTrace::End(Phase phase) {
  const auto now = Clock::now();
  // A phase runs from the previous mark to now: with last_ at 10 ms, a phase ended at 35 ms took
  // 25 ms. Ending the same phase twice in a hop keeps only the later span.
  Hop().took[static_cast<size_t>(phase)] = Duration(now - last_);
  last_ = now;
  lastPhase_ = phase;
}

// Adds the time after the last mark to the phase that ended last: a phase ended at 90 ms grows by
// 2 ms when end is 92 ms. Moving last_ to end makes a repeated call with the same end add nothing.
void RequestTrace::Finish(Clock::time_point end) {
  if (used_ == 0 || !lastPhase_ || end <= last_) return;
  std::optional<Duration>& took = Hop().took[static_cast<size_t>(*lastPhase_)];
  if (!took) return;
  took = *took + Duration(end - last_);
  last_ = end;
}

void RequestTrace::Fail(Phase phase) {
  End(phase);
  Hop().failed = phase;
}

void RequestTrace::ResolveEnded(bool ok) { ok ? End(Phase::kDns) : Fail(Phase::kDns); }

void RequestTrace::Connecting(std::string_view address) { Hop().addr.assign(address); }

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string nameText(const X509_NAME* name) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied before bio frees it on return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

Result<Time> timeOf(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Error::New("certificate: bad time");
  // struct tm counts years from 1900 and months from 0: 125 and 0 mean January 2025.
  return FromUtcCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                      tm.tm_sec, 0);
}

}  // namespace

Result<CertificateSummary> SummarizeChain(const std::vector<std::string>& chain) {
  if (chain.empty()) return Error::New("certificate: empty chain");
  std::vector<std::unique_ptr<X509, X509Free>> certs;
  for (const std::string& der : chain) {
    // d2i_X509 moves the pointer it is given past what it parsed, hence a separate variable.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x) return Error::New("certificate: not DER");
    certs.push_back(std::move(x));
  }
  X509* leaf = certs.front().get();
  CertificateSummary s;
  s.subject = nameText(X509_get_subject_name(leaf));
  s.issuer = nameText(X509_get_issuer_name(leaf));
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf), nullptr)) {
    if (char* hex = BN_bn2hex(bn)) {
      s.serial = hex;
      OPENSSL_free(hex);
    }
    BN_free(bn);
  }
  auto notBefore = timeOf(X509_get0_notBefore(leaf));
  if (!notBefore.ok()) return notBefore.error();
  s.notBefore = *notBefore;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  // The digest covers the leaf's DER bytes as passed in.
  if (EVP_Digest(chain.front().data(), chain.front().size(), md, &mdLen, EVP_sha256(), nullptr) !=
      1) {
    return Error::New("certificate: sha256 failed");
  }
  for (unsigned int i = 0; i < mdLen; ++i) s.sha256 += fmt::format("{:02x}", md[i]);
  for (size_t depth = 0; depth < certs.size(); ++depth) {
    auto notAfter = timeOf(X509_get0_notAfter(certs[depth].get()));
    if (!notAfter.ok()) return notAfter.error();
    if (depth == 0) s.notAfter = *notAfter;
    // The strict comparison keeps the certificate nearest the leaf on a tie: with 90, 30 and 30
    // days left, depth 1 is reported.
    if (depth == 0 || *notAfter < s.chainExpiry) {
      s.chainExpiry = *notAfter;
      s.chainExpirySubject = nameText(X509_get_subject_name(certs[depth].get()));
      s.chainExpiryDepth = static_cast<int>(depth);
    }
  }
  return s;
}

}  // namespace platform::http
