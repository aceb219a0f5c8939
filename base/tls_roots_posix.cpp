/*
 * Gives a context its trusted roots from OpenSSL's default certificate locations.
 */
#include <openssl/ssl.h>

#include "base/tls_roots.h"

namespace base {

Error AddSystemRoots(SSL_CTX* ctx) {
  if (!SSL_CTX_set_default_verify_paths(ctx)) return Errorf("tls: cannot load the system's certificates");
  return {};
}

}  // namespace base
