// The raw table of trusted certificates built into the module: three slots of
// DER bytes, generated at build time from the certificate files the build
// names (see cmake/ZNTSigning.cmake). The configuration signature check reads
// it through GetTrustedCertificates.
//
// Threads: any thread; the bytes are constant.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZNTCertificateBytes {
  const unsigned char* data;  // null for an empty slot
  size_t size;                // 0 for an empty slot
};

// The bytes of slot `index` (0, 1, 2); an empty slot, and any index of 3 or
// more, gives {nullptr, 0}.
ZNTCertificateBytes ZNTTrustedCertificateSlot(uint32_t index);
