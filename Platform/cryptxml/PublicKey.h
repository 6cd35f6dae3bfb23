// The object behind a BCRYPT_KEY_HANDLE: one OpenSSL public key in the
// process-wide handle table. Internal to the facility.
#pragma once

#include <openssl/evp.h>

#include "Platform/base/Handle.h"

namespace platform {

class PublicKey final : public KernelObject {
 public:
  // Takes over `key`.
  explicit PublicKey(EVP_PKEY* key) : key_(key) {}
  ~PublicKey() override { EVP_PKEY_free(key_); }

  // A new reference to the key, for a consumer that frees its own.
  EVP_PKEY* NewReference() const {
    EVP_PKEY_up_ref(key_);
    return key_;
  }

 private:
  EVP_PKEY* const key_;
};

}  // namespace platform
