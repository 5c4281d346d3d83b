#pragma once

// What the client needs from the system it runs on; one source per system (os_posix.cpp,
// os_windows.cpp).

#include "platform/errors/errors.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace platform::http::os {

// Makes the TLS context trust the system's certificate authorities. SSL_CERT_FILE and
// SSL_CERT_DIR, when set, decide as OpenSSL reads them; otherwise OpenSSL's default places are
// used on POSIX, and on Windows (where OpenSSL reads no system store) the certificates of the
// Windows ROOT store are added. The result is how many certificates came from a system store.
Result<int> LoadTrustedCertificates(ssl_ctx_st* ctx);

}  // namespace platform::http::os
