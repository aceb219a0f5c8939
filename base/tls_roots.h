#pragma once
// The system's trusted certificate authorities, for OpenSSL contexts.
#include "base/error.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace base {

// Makes ctx trust what the system trusts: OpenSSL's default places, and on Windows the
// certificates of the system's ROOT store, which OpenSSL does not read by itself.
Error AddSystemRoots(SSL_CTX* ctx);

}  // namespace base
