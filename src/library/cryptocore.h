// The cipher core: every symmetric cipher, key preparation, IV filling,
// padding mode, digest and HMAC that zorvo offers, in one place and with no
// engine behind it. The script classes (Crypto, CryptoKey) and the encrypted
// cookies both call it, so each algorithm has one implementation and stored
// data written through one reads back through the other's primitives.
//
// Everything runs over OpenSSL 3 EVP. Blowfish, RC2, RC4 and DES live only
// in OpenSSL's legacy provider; loading that provider into the default
// library context would make those ciphers available to everything else in
// the process, libcurl's TLS included. So the core keeps a private
// OSSL_LIB_CTX of its own, with the legacy and default providers, made on
// first use and kept for the life of the process; the default context never
// sees the legacy provider. SHA-0 is not in OpenSSL at all: it is our own
// code (sha0.h), and its HMAC is built here like every other.
//
// A typical encryption, given a method name and a text key from a user:
//
//     const CryptoMethod* method = CryptoMethodFind(name, nameLength);
//     if (!method) return ErrorInvalidArgument;
//     CryptoKeyMaterial key;                       // wiped when it leaves scope
//     rc = CryptoKeyDerive(method, text, textLength, &key);
//     uint8_t iv[CryptoIvCapacity];
//     CryptoIvFill(method, ivBytes, ivLength, iv);
//     std::string cipher;
//     rc = CryptoEncrypt(method, &key, iv, CryptoPaddingPkcs7, data, length, &cipher);
//
// Results follow the usual convention: 0 success, negative codes failures.
// ErrorInvalidArgument for a bad argument, ErrorOutOfMemory, ErrorFailure
// when OpenSSL refuses (a provider that cannot be loaded included). No key,
// IV or plain text is ever written to the log.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"

typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;

// ---- library context ------------------------------------------------------

// The core's private library context (legacy and default providers), made
// on the first call. ErrorFailure when a provider cannot be loaded; then
// every later call fails the same way.
ResultCode CryptoLibraryContext(OSSL_LIB_CTX** context);

// ---- the method table -----------------------------------------------------

enum CryptoCipherId : uint32_t {
  CryptoCipherBlowfish,
  CryptoCipherRc2,
  CryptoCipherRc4,
  CryptoCipherAes,
  CryptoCipherDes,
  CryptoCipher3Des,
};

// Largest block and IV size of any method (AES).
constexpr size_t CryptoBlockCapacity = 16;
constexpr size_t CryptoIvCapacity = 16;

struct CryptoMethod {
  const char* name;          // "BLOWFISH", "RC2", "RC4", "AES", "DES", "3DES"
  CryptoCipherId id;
  uint32_t blockSize;        // 1 for the stream cipher RC4
  uint32_t ivSize;           // 0 for RC4
  const int32_t* keySizes;   // the sizes the method lists for scripts
  uint32_t keySizeCount;
};

// The six cipher methods, in the order above.
constexpr size_t CryptoMethodCount = 6;
extern const CryptoMethod CryptoMethods[CryptoMethodCount];

// The method of that name (ASCII letters compared without case, the whole
// length must match), or null. "TripleDES" is not a cipher name.
const CryptoMethod* CryptoMethodFind(const char16_t* name, size_t length);

// ---- keys -----------------------------------------------------------------

// Largest key the core takes: a key object's whole buffer.
constexpr size_t CryptoKeyCapacity = 4096;

// Prepared key bytes. The destructor wipes them (OPENSSL_cleanse), so a key
// never outlives the call that used it.
struct CryptoKeyMaterial {
  uint8_t bytes[CryptoKeyCapacity];
  uint32_t length = 0;
  CryptoKeyMaterial() = default;
  CryptoKeyMaterial(const CryptoKeyMaterial&) = delete;
  CryptoKeyMaterial& operator=(const CryptoKeyMaterial&) = delete;
  ~CryptoKeyMaterial();
};

// The number of key bytes the method takes from a raw key of keyLength
// bytes: BLOWFISH the smallest of 16, 32, 64, 128 not below the length (else
// 128), RC2 likewise of 16, 32, 64 (else 64), AES of 16, 24, 32 (else 32),
// RC4 the length itself, DES 8, 3DES 24.
ResultCode CryptoKeySize(const CryptoMethod* method, size_t keyLength, uint32_t* size);

// A raw key used as it is (a key object): keySize(length) bytes, the first
// length bytes of buffer (which holds capacity bytes) followed by zeros.
ResultCode CryptoKeyFromBytes(const CryptoMethod* method, const uint8_t* buffer, size_t length, size_t capacity,
                              CryptoKeyMaterial* key);

// A key derived from text bytes by an unsalted digest, as stored data
// expects: BLOWFISH, RC2 and RC4 the 16 bytes of MD5; DES the first 8 of
// them; AES the 32 bytes of SHA-256; 3DES the 20 bytes of SHA-1 followed by
// four zero bytes. Empty text gives ErrorInvalidArgument.
ResultCode CryptoKeyDerive(const CryptoMethod* method, const uint8_t* text, size_t length, CryptoKeyMaterial* key);

// ---- initialisation vector ------------------------------------------------

// The method's IV from the given bytes: cut to the IV size, or padded with
// zero bytes; null or empty bytes give all zeros. iv must hold
// CryptoIvCapacity bytes; past the method's IV size it is zeroed too.
void CryptoIvFill(const CryptoMethod* method, const uint8_t* bytes, size_t length, uint8_t* iv);

// ---- padding --------------------------------------------------------------

enum CryptoPadding : uint32_t {
  CryptoPaddingZeros,     // n zero bytes, none when the data fills its last block
  CryptoPaddingPkcs7,     // n bytes of n (a whole block when n would be 0)
  CryptoPaddingAnsiX923,  // n - 1 zeros and n
  CryptoPaddingIso10126,  // n - 1 random bytes and n
};

// "ZEROS" or "ZERO", "PKCS7", "ANSIX923", "ISO10126", compared without case;
// ErrorInvalidArgument for anything else.
ResultCode CryptoPaddingFind(const char16_t* name, size_t length, CryptoPadding* padding);

// data padded to a whole number of blockSize blocks into padded.
ResultCode CryptoPad(CryptoPadding padding, uint32_t blockSize, const uint8_t* data, size_t length,
                     std::string* padded);

// Removes the padding from decrypted data in place. PKCS7, ANSIX923 and
// ISO10126 drop as many bytes as the last byte says (the other padding bytes
// are not checked: stored data relies on that); a count past the length gives
// ErrorFailure. ZEROS drops trailing zero bytes, at most one block of them.
ResultCode CryptoUnpad(CryptoPadding padding, uint32_t blockSize, std::string* data);

// ---- ciphers --------------------------------------------------------------

// Pads data (not for RC4) and encrypts it in CBC mode (RC4 as a stream) with
// the prepared key and the IV. Empty data gives empty cipher text. The key
// must be one the method takes (see CryptoKeySize): ErrorInvalidArgument
// otherwise.
ResultCode CryptoEncrypt(const CryptoMethod* method, const CryptoKeyMaterial* key, const uint8_t* iv,
                         CryptoPadding padding, const uint8_t* data, size_t length, std::string* cipher);

// Extends the cipher text with zero bytes to whole blocks, decrypts it and
// removes the padding (RC4: no padding step). Empty cipher text gives empty
// data.
ResultCode CryptoDecrypt(const CryptoMethod* method, const CryptoKeyMaterial* key, const uint8_t* iv,
                         CryptoPadding padding, const uint8_t* cipher, size_t length, std::string* data);

// ---- digests and HMAC -----------------------------------------------------

enum CryptoHashId : uint32_t {
  CryptoHashMd5,
  CryptoHashSha0,
  CryptoHashSha1,
  CryptoHashSha224,
  CryptoHashSha256,
  CryptoHashSha384,
  CryptoHashSha512,
};

constexpr size_t CryptoHashCapacity = 64;

struct CryptoHashMethod {
  const char* name;  // "MD5", "SHA" (SHA-0), "SHA1", "SHA224", "SHA256", "SHA384", "SHA512"
  CryptoHashId id;
  uint32_t size;       // digest bytes
  uint32_t blockSize;  // input block of the compression function (HMAC)
};

constexpr size_t CryptoHashMethodCount = 7;
extern const CryptoHashMethod CryptoHashMethods[CryptoHashMethodCount];

// A digest by name (compared like cipher names), or null.
const CryptoHashMethod* CryptoHashFind(const char16_t* name, size_t length);
// The HMAC methods of signed cipher text and cookies: MD5, SHA1, SHA256 and
// SHA512 only; null for any other name.
const CryptoHashMethod* CryptoMacHashFind(const char16_t* name, size_t length);

struct CryptoHashState;

// An incremental digest, or HMAC when begun with a key. Free with
// CryptoHashFree (which wipes the key pads).
ResultCode CryptoHashBegin(const CryptoHashMethod* method, const uint8_t* key, size_t keyLength, bool hmac,
                           CryptoHashState** state);
ResultCode CryptoHashUpdate(CryptoHashState* state, const void* data, size_t length);
// Writes the method's size bytes to digest (CryptoHashCapacity bytes room).
// The state cannot be updated afterwards.
ResultCode CryptoHashFinal(CryptoHashState* state, uint8_t* digest);
void CryptoHashFree(CryptoHashState* state);

// One-shot forms.
ResultCode CryptoDigest(const CryptoHashMethod* method, const void* data, size_t length, uint8_t* digest);
ResultCode CryptoHmac(const CryptoHashMethod* method, const uint8_t* key, size_t keyLength, const void* data,
                      size_t length, uint8_t* mac);

// True when the two tags are equal, in time that does not depend on where
// they differ (CRYPTO_memcmp).
bool CryptoTagsEqual(const void* a, const void* b, size_t length);

// ---- random ---------------------------------------------------------------

// The kernel's random bytes (the same source as RandomGenerate).
ResultCode CryptoRandom(void* buffer, size_t length);
