/*
 * Makes a throwaway certificate authority and a server certificate signed by it, then writes both
 * certificates and the server's key as PEM files. MakeTestCerts drives the work: makeCert builds
 * and signs each certificate, calling addExt for its extensions, and writePem stores the results.
 * The CA has to come first, since its name, key and key identifier go into the server certificate.
 * The CA's private key stays in memory and is gone when MakeTestCerts returns.
 */
#include "platform/http/testing/testing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <memory>

namespace platform::http::httptest {

namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// OpenSSL parses `value` against both certificates: "hash" is computed from the subject's public
// key and "keyid" is taken from the issuer's identifier, so those must already be set.
// X509_add_ext stores a copy, hence the free on either outcome.
bool addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null `issuer` makes the certificate self-signed; `issuerKey` must then be its own key. Returns
// null when an extension or the signature fails.
X509Ptr makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                 long serial, const std::vector<std::pair<int, std::string>>& exts, int days) {
  X509Ptr cert(X509_new());
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Counted from now, so zero or negative `days` gives a certificate that has already expired.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), long{days} * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : exts) {
    if (!addExt(cert.get(), signer, nid, value)) return nullptr;
  }
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  bool ok = cert != nullptr
                ? PEM_write_X509(f, cert) == 1
                : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // Closing first releases the file even after a failed write, and reports errors from the final
  // flush.
  return std::fclose(f) == 0 && ok;
}

}  // namespace

Result<TestCerts> MakeTestCerts(const std::string& dir, const std::vector<std::string>& dnsNames,
                                const std::vector<std::string>& ipAddresses, int leafDays) {
  // Shared by all calls: the first uses 1000 and 1001, the next 1002 and 1003.
  static std::atomic<long> serial{1000};
  KeyPtr caKey(EVP_EC_gen("P-256"));
  KeyPtr leafKey(EVP_EC_gen("P-256"));
  if (!caKey || !leafKey) return Error::New("test certs: key generation failed");
  X509Ptr ca = makeCert(caKey.get(), "dravlik test CA", nullptr, caKey.get(), serial++,
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}},
                        30);
  if (!ca) return Error::New("test certs: CA certificate failed");
  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "" : ",") + ("DNS:" + n);
  for (const auto& ip : ipAddresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  std::vector<std::pair<int, std::string>> exts = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                   {NID_key_usage, "critical,digitalSignature"},
                                                   {NID_ext_key_usage, "serverAuth"},
                                                   {NID_authority_key_identifier, "keyid"}};
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
  X509Ptr leaf = makeCert(leafKey.get(), dnsNames.empty() ? "server" : dnsNames.front(), ca.get(),
                          caKey.get(), serial++, exts, leafDays);
  if (!leaf) return Error::New("test certs: server certificate failed");
  TestCerts certs{dir + "/ca.pem", dir + "/server.pem", dir + "/server-key.pem"};
  // `dir` must exist already; a failure here can leave earlier files behind.
  if (!writePem(certs.caFile, ca.get(), nullptr) ||
      !writePem(certs.certFile, leaf.get(), nullptr) ||
      !writePem(certs.keyFile, nullptr, leafKey.get())) {
    return Error::New("test certs: writing PEM files failed in " + dir);
  }
  return certs;
}

}  // namespace platform::http::httptest
