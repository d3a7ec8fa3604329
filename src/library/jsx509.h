// The X509 object and the X509Certificate class: certificates (and their
// private keys, when present) loaded from PEM data or made new with a fresh
// RSA key, for Crypto.Sign and Crypto.Verify and for the network clients'
// client and server certificates.
#pragma once
#include <jsapi.h>

#include "base/result.h"
#include "host/jsutil.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

// The private block of an X509Certificate: both OpenSSL objects are owned
// and freed by the object's finalizer; either may be null.
struct CryptoCertificate : JsPrivateBlock {
  void* reserved[2];
  X509* certificate;      // null when the PEM data held none
  EVP_PKEY* privateKey;   // null when absent or encrypted
};

// Defines X509 (Open, Create, Sign) on global, read-only and permanent.
// ErrorOutOfMemory when the object cannot be defined, ErrorFailure when its
// functions cannot.
ResultCode CryptoDefineX509Object(JSContext* cx, JS::HandleObject global);

// A new X509Certificate holding a copy of certificate (no private key).
// ErrorOutOfMemory when the copy or the block cannot be made, ErrorUnexpected
// when the object cannot be made or given its properties.
ResultCode X509CertificateCreate(JSContext* cx, X509* certificate, JS::MutableHandleObject result);

// The block of value when it is an X509Certificate object (seen through
// wrappers), else null. The OpenSSL objects stay the script object's.
CryptoCertificate* X509CertificateFromValue(JS::HandleValue value);
