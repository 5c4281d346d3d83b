// Trusted certificates on Windows: the ROOT store unless SSL_CERT_FILE or SSL_CERT_DIR is set.

#include <windows.h>

// After windows.h.
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/http/os.h"
#include "platform/http/testing/testing.h"
#include "platform/testsupport/testsupport.h"

namespace platform::http {
namespace {

namespace ht = platform::http::httptest;
using platform::testsupport::ScopedEnv;
using platform::testsupport::TempDir;

using Ctx = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;
Ctx newCtx() { return Ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free); }

// Only X509 entries count, because a store can hold CRLs as well. The get0 call lends the store's
// own list, so nothing is freed here.
int storedCertificates(SSL_CTX* ctx) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  int certs = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++certs;
  }
  return certs;
}

// Returns -1 if the store cannot be opened, which fails the caller's "greater than 0" assertion
// just as an empty store does. Each enumeration call frees the context passed to it, so a loop
// that runs to null leaves none to release.
int rootStoreCertificates() {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return -1;
  int n = 0;
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(store, c)) {
    ++n;
  }
  ::CertCloseStore(store, 0);
  return n;
}

TEST(TrustedCertificatesWindows, WithoutVariablesTheRootStoreIsLoaded) {
  ScopedEnv file("SSL_CERT_FILE", nullptr);
  ScopedEnv dir("SSL_CERT_DIR", nullptr);
  int inStore = rootStoreCertificates();
  ASSERT_GT(inStore, 0) << "the ROOT store is empty here";
  Ctx ctx = newCtx();
  auto loaded = os::LoadTrustedCertificates(ctx.get());
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_GT(*loaded, 0);
  // The upper bound, not equality, lets the loader leave out some of the store's certificates.
  EXPECT_LE(*loaded, inStore);
  // A new context starts with an empty store, so the reported count must equal what the context
  // now holds. This catches a loader that counts certificates it did not add.
  EXPECT_EQ(storedCertificates(ctx.get()), *loaded);
}

TEST(TrustedCertificatesWindows, SslCertFileDecidesAlone) {
  TempDir tmp;
  auto certs = ht::MakeTestCerts(tmp.Path(), {"good.test"}, {});
  ASSERT_TRUE(certs.ok()) << certs.error().Message();
  ScopedEnv file("SSL_CERT_FILE", certs->caFile.c_str());
  ScopedEnv dir("SSL_CERT_DIR", nullptr);
  Ctx ctx = newCtx();
  auto loaded = os::LoadTrustedCertificates(ctx.get());
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  // The returned number covers only what came from the ROOT store: it is 0 here although the
  // context gains one certificate from the file.
  EXPECT_EQ(*loaded, 0);
  EXPECT_EQ(storedCertificates(ctx.get()), 1);  // the test CA, and nothing of the ROOT store
}

TEST(TrustedCertificatesWindows, SslCertDirAloneAlsoKeepsTheRootStoreOut) {
  TempDir empty;
  ScopedEnv file("SSL_CERT_FILE", nullptr);
  ScopedEnv dir("SSL_CERT_DIR", empty.Path().c_str());
  Ctx ctx = newCtx();
  auto loaded = os::LoadTrustedCertificates(ctx.get());
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(*loaded, 0);
  // The directory is empty, so a certificate found in the context could only have come from the
  // ROOT store. Setting the variable is enough to keep that store out, even when it yields
  // nothing.
  EXPECT_EQ(storedCertificates(ctx.get()), 0);
}

}  // namespace
}  // namespace platform::http
