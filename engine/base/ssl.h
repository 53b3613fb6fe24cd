// OpenSSL helpers for the components that call libcrypto (base links it):
// the error of a failed call and an owning pointer to a key. Include it from
// .cpp files only: it pulls in OpenSSL's headers.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <string_view>

#include "engine/base/base.h"

namespace quorl::base {

// The error of a failed OpenSSL call on this thread: "<what>: <OpenSSL's
// reason>", or "<what> failed" when OpenSSL queued none. Clears the
// thread's OpenSSL error queue.
inline Error SSLError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Errorf("%s failed", what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("%s: %s", what, buf);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
// An owned OpenSSL key.
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

}  // namespace quorl::base
