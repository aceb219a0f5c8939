// Windows keeps its trusted authorities in the ROOT certificate store; each is added to
// the context's OpenSSL store.
#include <windows.h>
#include <wincrypt.h>

// After wincrypt.h: OpenSSL's headers undo its X509_NAME and similar macros.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/tls_roots.h"
#include "base/win32.h"

namespace base {

Error AddSystemRoots(SSL_CTX* ctx) {
  if (!SSL_CTX_set_default_verify_paths(ctx)) return Errorf("tls: cannot load the system's certificates");
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return Errorf("tls: cannot open the system's certificate store: " + Win32ErrorText(::GetLastError()));
  X509_STORE* x509 = SSL_CTX_get_cert_store(ctx);
  for (PCCERT_CONTEXT c = nullptr; (c = ::CertEnumCertificatesInStore(store, c)) != nullptr;) {
    const unsigned char* der = c->pbCertEncoded;
    if (X509* cert = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) {
      X509_STORE_add_cert(x509, cert);  // a certificate already there is refused, harmlessly
      X509_free(cert);
    }
  }
  ERR_clear_error();
  ::CertCloseStore(store, 0);
  return {};
}

}  // namespace base
