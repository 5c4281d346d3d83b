#include <windows.h>

// After windows.h.
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "platform/http/os.h"

namespace platform::http::os {
namespace {

bool isSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

Result<int> LoadTrustedCertificates(ssl_ctx_st* ctx) {
  if (isSet("SSL_CERT_FILE") || isSet("SSL_CERT_DIR")) {
    // As on POSIX: OpenSSL reads what the variables name.
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return Error::New("cannot read SSL_CERT_FILE or SSL_CERT_DIR");
    }
    return 0;
  }
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) {
    return Error::FromErrno(static_cast<int>(::GetLastError()), "open", "ROOT certificate store");
  }
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(store, c)) {
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (x == nullptr) continue;  // a certificate OpenSSL cannot read is simply not trusted
    if (X509_STORE_add_cert(trusted, x) == 1) ++added;
    X509_free(x);
  }
  ERR_clear_error();  // duplicates and unreadable entries leave errors behind
  ::CertCloseStore(store, 0);
  return added;
}

}  // namespace platform::http::os
