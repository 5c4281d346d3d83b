#include <openssl/err.h>
#include <openssl/ssl.h>

#include "platform/http/os.h"

namespace platform::http::os {

Result<int> LoadTrustedCertificates(ssl_ctx_st* ctx) {
  // OpenSSL's default file and directory, or SSL_CERT_FILE / SSL_CERT_DIR.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    const char* text = ERR_reason_error_string(ERR_get_error());
    return Error::New(SystemText(text != nullptr ? text : "unknown error"));
  }
  return 0;
}

}  // namespace platform::http::os
