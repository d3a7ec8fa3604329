// The Crypto, Base64 and X509 objects and the CryptoKey class: digests and
// HMACs, symmetric ciphers with padding, cipher text signed with an HMAC,
// random bytes, key objects, base64 and certificate signatures. Binary data
// travels in byte strings (one character per byte). The algorithms come from
// the cipher core (cryptocore.h); this layer fixes how script values become
// bytes and the messages scripts see.
#pragma once
#include <cstdint>

#include <jsapi.h>

#include "base/result.h"
#include "base/streams/stream.h"
#include "host/jsutil.h"
#include "library/cryptocore.h"

// The private block of a CryptoKey. A key object is a stream provider: its
// stream reads the key bytes.
struct CryptoKeyInternals : JsPrivateBlock {
  uint32_t reserved[2];
  uint8_t key[CryptoKeyCapacity];
  uint32_t keyLength;  // at most CryptoKeyCapacity
  Stream* stream;      // a memory stream over key[0..keyLength), made on first use
};

// Get-stream operation of a key object.
ResultCode CryptoKeyGetStream(JSContext* cx, void* block, Stream** stream);

// Defines Base64, Crypto (with its metadata objects) and X509 on global.
// Failures are logged and returned (ErrorFailure for the class steps).
ResultCode JavascriptCryptoRegister(JSContext* cx, JS::HandleObject global);
