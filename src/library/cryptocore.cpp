/*
 * Encrypts and decrypts buffers with a table of named block and stream ciphers, and computes
 * digests and HMACs, with OpenSSL doing all of the work except SHA-0. A caller looks up a method
 * by name, builds a key from raw bytes or from the digest of a text, fills an IV, and passes these
 * to the encrypt or decrypt call, which handles padding here rather than in OpenSSL. Hashing runs
 * as begin, any number of updates, one final and a free, and the one-shot digest and HMAC calls
 * wrap that sequence. One private library context, created on first use, and the caches of fetched
 * ciphers and digests are shared by the whole process.
 */
#include "library/cryptocore.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <climits>
#include <new>
#include <cstring>

#include "base/heap.h"
#include "base/log.h"
#include "base/random.h"
#include "library/sha0.h"

// ---- library context ------------------------------------------------------

namespace {

// The status starts as a failure, so each early return from MakeContext reports one without
// setting it.
struct CoreContext {
  OSSL_LIB_CTX* context = nullptr;
  ResultCode status = ErrorFailure;
};

// Builds a context of its own, so loading the legacy provider leaves OpenSSL's process-wide
// default context alone. Both providers are needed: Blowfish, RC2, RC4 and single DES live in the
// legacy one, while AES, triple DES and the digests come from the default one, which is no longer
// loaded implicitly once another provider has been loaded explicitly.
CoreContext MakeContext() {
  CoreContext core;
  core.context = OSSL_LIB_CTX_new();
  if (!core.context) return core;
  // Providers loaded into a context stay until the context is freed, which
  // is never: the ciphers fetched from it are cached for the process.
  if (!OSSL_PROVIDER_load(core.context, "legacy") || !OSSL_PROVIDER_load(core.context, "default")) {
    // Empties this thread's OpenSSL error queue, so that a later call doesn't find the stale
    // entry. The other failure paths here do the same.
    ERR_clear_error();
    LOG(LogError, ErrorFailure, u"Error loading the OpenSSL legacy and default providers");
    return core;
  }
  core.status = ResultOk;
  return core;
}

// The local static is initialised once, even with several threads arriving together. A failed
// setup is kept as well: later calls get the same status and don't try again.
const CoreContext& Core() {
  static const CoreContext core = MakeContext();
  return core;
}

}  // namespace

// Callers must test the status: a context whose providers failed to load is reported as null.
ResultCode CryptoLibraryContext(OSSL_LIB_CTX** context) {
  const CoreContext& core = Core();
  *context = Failed(core.status) ? nullptr : core.context;
  return core.status;
}

// ---- names ----------------------------------------------------------------

namespace {

// Compares without regard to ASCII case; other characters must match exactly. The length is
// checked first, so the text needs no terminator and a mere prefix fails: "aes" matches "AES", but
// "AES-128" doesn't.
bool NameEquals(const char16_t* text, size_t length, const char* name) {
  size_t n = std::strlen(name);
  if (n != length) return false;
  for (size_t i = 0; i < n; i++) {
    char16_t c = text[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    char d = name[i];
    if (d >= 'a' && d <= 'z') d = static_cast<char>(d - 'a' + 'A');
    if (c != static_cast<unsigned char>(d)) return false;
  }
  return true;
}

const int32_t kBlowfishSizes[] = {16, 32, 64, 128};
const int32_t kRc2Sizes[] = {16, 32, 64};
const int32_t kRc4Sizes[] = {16, 32, 64, 128, 256};
const int32_t kAesSizes[] = {16, 24, 32};
// DES lists 7 here and 3DES lists 21, while CryptoKeySize and CipherName work with the full 8 and
// 24 bytes.
const int32_t kDesSizes[] = {7};
const int32_t k3DesSizes[] = {21};

}  // namespace

// The last number in each row must equal the length of its size array. RC4's block size of 1 makes
// the round-up in CryptoDecrypt come out as zero, and its IV size of 0 makes RunCipher pass no IV.
const CryptoMethod CryptoMethods[CryptoMethodCount] = {
    {"BLOWFISH", CryptoCipherBlowfish, 8, 8, kBlowfishSizes, 4},
    {"RC2", CryptoCipherRc2, 8, 8, kRc2Sizes, 3},
    {"RC4", CryptoCipherRc4, 1, 0, kRc4Sizes, 5},
    {"AES", CryptoCipherAes, 16, 16, kAesSizes, 3},
    {"DES", CryptoCipherDes, 8, 8, kDesSizes, 1},
    {"3DES", CryptoCipher3Des, 8, 8, k3DesSizes, 1},
};

// Returns a pointer into the static table, which callers can keep, or null for an unknown name.
const CryptoMethod* CryptoMethodFind(const char16_t* name, size_t length) {
  for (const CryptoMethod& m : CryptoMethods) {
    if (NameEquals(name, length, m.name)) return &m;
  }
  return nullptr;
}

// ---- keys -----------------------------------------------------------------

CryptoKeyMaterial::~CryptoKeyMaterial() { OPENSSL_cleanse(bytes, sizeof bytes); }

namespace {

// Expects the sizes in ascending order and at least one of them. A length above the largest gets
// the largest: with 16, 32 and 64, a length of 20 gives 32 and a length of 100 gives 64.
uint32_t SmallestNotBelow(const uint32_t* sizes, size_t count, size_t length) {
  for (size_t i = 0; i < count; i++) {
    if (sizes[i] >= length) return sizes[i];
  }
  return sizes[count - 1];
}

}  // namespace

// Gives the key length the cipher will run with, not the length supplied. Blowfish, RC2 and AES
// round up to a listed size, DES and 3DES ignore the supplied length, and RC4 takes it as it is,
// up to the key capacity.
ResultCode CryptoKeySize(const CryptoMethod* method, size_t keyLength, uint32_t* size) {
  static const uint32_t blowfish[] = {16, 32, 64, 128};
  static const uint32_t rc2[] = {16, 32, 64};
  static const uint32_t aes[] = {16, 24, 32};
  *size = 0;
  if (!method) return ErrorInvalidArgument;
  switch (method->id) {
    case CryptoCipherBlowfish: *size = SmallestNotBelow(blowfish, 4, keyLength); break;
    case CryptoCipherRc2: *size = SmallestNotBelow(rc2, 3, keyLength); break;
    case CryptoCipherAes: *size = SmallestNotBelow(aes, 3, keyLength); break;
    case CryptoCipherRc4:
      if (keyLength > CryptoKeyCapacity) return ErrorInvalidArgument;
      *size = static_cast<uint32_t>(keyLength);
      break;
    case CryptoCipherDes: *size = 8; break;
    case CryptoCipher3Des: *size = 24; break;
    default: return ErrorInvalidArgument;
  }
  return ResultOk;
}

// Takes the key from raw bytes, cut or zero-filled to the size CryptoKeySize picks. That size
// follows length, while capacity limits how many bytes may be read from the buffer. For AES with
// length 20 and capacity 18, the size is 24: 18 bytes are copied and 6 zeros follow. With 40 bytes
// the size is 32 and the last 8 are dropped.
ResultCode CryptoKeyFromBytes(const CryptoMethod* method, const uint8_t* buffer, size_t length, size_t capacity,
                              CryptoKeyMaterial* key) {
  uint32_t size = 0;
  ResultCode rc = CryptoKeySize(method, length, &size);
  if (Failed(rc)) return rc;
  size_t have = length < capacity ? length : capacity;
  // Keeps the copy within the chosen size, and also keeps size - have below from wrapping around.
  if (have > size) have = size;
  if (have) std::memcpy(key->bytes, buffer, have);
  std::memset(key->bytes + have, 0, size - have);
  key->length = size;
  return ResultOk;
}

// Makes a key from the digest of the text, cut to a fixed length for each cipher. An empty text is
// refused, and the argument errors leave the key untouched.
ResultCode CryptoKeyDerive(const CryptoMethod* method, const uint8_t* text, size_t length, CryptoKeyMaterial* key) {
  if (!method || !text || length == 0) return ErrorInvalidArgument;
  uint8_t digest[CryptoHashCapacity];
  ResultCode rc;
  switch (method->id) {
    case CryptoCipherBlowfish:
    case CryptoCipherRc2:
    case CryptoCipherRc4:
    case CryptoCipherDes:
      // The hash table is indexed by id, here and below, so its rows must stay in the order of the
      // ids.
      rc = CryptoDigest(&CryptoHashMethods[CryptoHashMd5], text, length, digest);
      // MD5 yields 16 bytes; DES uses the first 8 of them.
      key->length = method->id == CryptoCipherDes ? 8 : 16;
      break;
    case CryptoCipherAes:
      rc = CryptoDigest(&CryptoHashMethods[CryptoHashSha256], text, length, digest);
      key->length = 32;
      break;
    case CryptoCipher3Des:
      // SHA-1 gives 20 of the 24 bytes; the third DES key ends in zeros.
      rc = CryptoDigest(&CryptoHashMethods[CryptoHashSha1], text, length, digest);
      std::memset(digest + 20, 0, 4);
      key->length = 24;
      break;
    default: return ErrorInvalidArgument;
  }
  // The digest is copied only on success, as the buffer may otherwise be unset. A length of 0
  // marks the key as unusable, and RunCipher rejects it.
  if (Succeeded(rc)) std::memcpy(key->bytes, digest, key->length);
  else key->length = 0;
  // The digest holds the key itself, so it is wiped in a way the compiler can't drop.
  OPENSSL_cleanse(digest, sizeof digest);
  return rc;
}

// ---- initialisation vector ------------------------------------------------

void CryptoIvFill(const CryptoMethod* method, const uint8_t* bytes, size_t length, uint8_t* iv) {
  // The whole capacity is cleared first, so iv must have room for CryptoIvCapacity bytes. Short
  // input is then followed by zeros (10 bytes for AES leave 6), longer input is cut to the IV
  // size, and null input gives an IV of zeros.
  std::memset(iv, 0, CryptoIvCapacity);
  if (!method || !bytes) return;
  size_t n = length < method->ivSize ? length : method->ivSize;
  if (n) std::memcpy(iv, bytes, n);
}

// ---- padding --------------------------------------------------------------

ResultCode CryptoPaddingFind(const char16_t* name, size_t length, CryptoPadding* padding) {
  // Both spellings select the same mode. An unknown name leaves the caller's padding value as it
  // was.
  if (NameEquals(name, length, "ZEROS") || NameEquals(name, length, "ZERO")) *padding = CryptoPaddingZeros;
  else if (NameEquals(name, length, "PKCS7")) *padding = CryptoPaddingPkcs7;
  else if (NameEquals(name, length, "ANSIX923")) *padding = CryptoPaddingAnsiX923;
  else if (NameEquals(name, length, "ISO10126")) *padding = CryptoPaddingIso10126;
  else return ErrorInvalidArgument;
  return ResultOk;
}

// Replaces the contents of padded with the data plus its padding. With 8-byte blocks, 13 bytes get
// 3 more; 16 bytes get 8 more, or none with ZEROS.
ResultCode CryptoPad(CryptoPadding padding, uint32_t blockSize, const uint8_t* data, size_t length,
                     std::string* padded) {
  // The marked modes store the pad count in a single byte, which is why block sizes stop at 255.
  if (blockSize == 0 || blockSize > 255) return ErrorInvalidArgument;
  // The outer remainder turns a full block's worth of padding into 0 when the data already fits.
  size_t missing = (blockSize - length % blockSize) % blockSize;
  // Every mode but ZEROS marks its padding, so a full last block gets a
  // whole block of it.
  if (missing == 0 && padding != CryptoPaddingZeros) missing = blockSize;
  size_t total;
  // Checks the sum for overflow before it is used as a size.
  if (!SizeAdd(length, missing, &total)) return ErrorOutOfMemory;
  try {
    if (length) padded->assign(reinterpret_cast<const char*>(data), length);
    else padded->clear();
    // The tail is already zero from here on, so ZEROS needs no further work and ANSIX923 writes
    // just its count byte.
    padded->resize(total, '\0');
  } catch (...) {
    return ErrorOutOfMemory;
  }
  if (missing == 0) return ResultOk;
  char* tail = &(*padded)[length];
  switch (padding) {
    case CryptoPaddingZeros: break;
    case CryptoPaddingPkcs7: std::memset(tail, static_cast<int>(missing), missing); break;
    case CryptoPaddingAnsiX923: tail[missing - 1] = static_cast<char>(missing); break;
    case CryptoPaddingIso10126: {
      // At least one byte is missing at this point, so the subtraction can't wrap. With exactly
      // one, the request is for zero bytes, which CryptoRandom accepts.
      ResultCode rc = CryptoRandom(tail, missing - 1);
      if (Failed(rc)) return rc;
      tail[missing - 1] = static_cast<char>(missing);
      break;
    }
    default: return ErrorInvalidArgument;
  }
  return ResultOk;
}

// Shortens the data in place, undoing CryptoPad. For the marked modes the last byte gives the
// number of bytes to drop.
ResultCode CryptoUnpad(CryptoPadding padding, uint32_t blockSize, std::string* data) {
  if (padding == CryptoPaddingZeros) {
    size_t keep = data->size();
    // Strips at most one block of zeros. With 8-byte blocks, 16 bytes ending in 10 zeros lose 8 of
    // them and keep 8 bytes.
    size_t limit = blockSize;
    while (keep > 0 && limit > 0 && (*data)[keep - 1] == '\0') {
      keep--;
      limit--;
    }
    data->resize(keep);
    return ResultOk;
  }
  if (padding != CryptoPaddingPkcs7 && padding != CryptoPaddingAnsiX923 && padding != CryptoPaddingIso10126)
    return ErrorInvalidArgument;
  if (data->empty()) return ResultOk;
  size_t count = static_cast<unsigned char>(data->back());
  // A count larger than the data would make the subtraction below wrap, so it is reported as a
  // failure.
  if (count > data->size()) return ErrorFailure;
  data->resize(data->size() - count);
  return ResultOk;
}

// ---- ciphers --------------------------------------------------------------

namespace {

// OpenSSL's name for the method with a key of keyLength bytes.
const char* CipherName(const CryptoMethod* method, size_t keyLength) {
  // For Blowfish, RC2 and RC4 the name doesn't depend on the key length; RunCipher passes that
  // separately. AES, DES and 3DES give null for a length they don't support. The literals last for
  // the whole program, which FetchCipher relies on when it stores the pointers.
  switch (method->id) {
    case CryptoCipherBlowfish: return "BF-CBC";
    case CryptoCipherRc2: return "RC2-CBC";
    case CryptoCipherRc4: return "RC4";
    case CryptoCipherAes:
      return keyLength == 16 ? "AES-128-CBC" : keyLength == 24 ? "AES-192-CBC" : keyLength == 32 ? "AES-256-CBC"
                                                                                                 : nullptr;
    case CryptoCipherDes: return keyLength == 8 ? "DES-CBC" : nullptr;
    case CryptoCipher3Des: return keyLength == 24 ? "DES-EDE3-CBC" : nullptr;
  }
  return nullptr;
}

// Fetched ciphers are kept: a fetch walks the provider's tables each time.
EVP_CIPHER* FetchCipher(const char* name) {
  // CipherName can return eight different names, so the slots are just enough; another cipher name
  // needs a larger array, or its fetch can end in null.
  static const char* names[8];
  static EVP_CIPHER* ciphers[8];
  for (size_t i = 0; i < 8; i++) {
    if (names[i] && std::strcmp(names[i], name) == 0) return ciphers[i];
    // Slots fill from the front, so the first empty one means the name isn't cached. A failed
    // fetch stores nothing and is tried again on the next call.
    if (!names[i]) {
      OSSL_LIB_CTX* context = nullptr;
      if (Failed(CryptoLibraryContext(&context))) return nullptr;
      EVP_CIPHER* cipher = EVP_CIPHER_fetch(context, name, nullptr);
      if (!cipher) {
        ERR_clear_error();
        return nullptr;
      }
      names[i] = name;
      ciphers[i] = cipher;
      return cipher;
    }
  }
  return nullptr;
}

// Frees the context on each way out of RunCipher. A failed allocation leaves null, which the free
// function accepts.
struct CipherContextHolder {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherContextHolder() { EVP_CIPHER_CTX_free(ctx); }
};

// Runs the cipher over length bytes (a whole number of blocks) into out.
ResultCode RunCipher(const CryptoMethod* method, const CryptoKeyMaterial* key, const uint8_t* iv, bool encrypt,
                     const uint8_t* in, size_t length, uint8_t* out) {
  // Rejects the zero length that a failed CryptoKeyDerive leaves behind.
  if (!method || !key || key->length == 0 || key->length > CryptoKeyCapacity) return ErrorInvalidArgument;
  const char* name = CipherName(method, key->length);
  if (!name) return ErrorInvalidArgument;
  EVP_CIPHER* cipher = FetchCipher(name);
  if (!cipher) return ErrorFailure;
  CipherContextHolder holder;
  if (!holder.ctx) return ErrorOutOfMemory;
  size_t keyLength = key->length;
  // RC2 has an effective key strength apart from its key length. It is set explicitly, as OpenSSL
  // would otherwise derive it from the length, and the same key would give different output.
  unsigned int rc2Bits = 1024;
  OSSL_PARAM params[3];
  size_t n = 0;
  bool variable = method->id == CryptoCipherBlowfish || method->id == CryptoCipherRc2 ||
                  method->id == CryptoCipherRc4;
  // These parameters hold pointers to keyLength and rc2Bits, so both variables must outlive the
  // first init call.
  if (variable) params[n++] = OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, &keyLength);
  if (method->id == CryptoCipherRc2) params[n++] = OSSL_PARAM_construct_uint(OSSL_CIPHER_PARAM_RC2_KEYBITS, &rc2Bits);
  params[n] = OSSL_PARAM_construct_end();
  const int direction = encrypt ? 1 : 0;
  ResultCode rc = ErrorFailure;
  // Initialisation takes two steps because the key length has to be in force before the key is
  // read. The first call sets the cipher, direction and parameters; the second supplies the key
  // and IV. OpenSSL's own padding is switched off in between, since CryptoPad and CryptoUnpad do
  // that job.
  if (EVP_CipherInit_ex2(holder.ctx, cipher, nullptr, nullptr, direction, params) &&
      EVP_CIPHER_CTX_set_padding(holder.ctx, 0) &&
      EVP_CipherInit_ex2(holder.ctx, nullptr, key->bytes, method->ivSize ? iv : nullptr, direction, nullptr)) {
    rc = ResultOk;
    size_t done = 0;
    while (done < length) {
      // EVP counts in int; go in whole-block pieces below its limit.
      size_t piece = length - done;
      // 2^30 fits in an int and is a multiple of 8 and 16, so no piece splits a block. CBC
      // chaining carries on across pieces within the same context.
      if (piece > (1u << 30)) piece = 1u << 30;
      int written = 0;
      if (!EVP_CipherUpdate(holder.ctx, out + done, &written, in + done, static_cast<int>(piece)) ||
          static_cast<size_t>(written) != piece) {
        rc = ErrorFailure;
        break;
      }
      done += piece;
    }
    int tail = 0;
    // With padding off and whole blocks in, nothing may remain; output at this stage counts as a
    // failure.
    if (Succeeded(rc) && (!EVP_CipherFinal_ex(holder.ctx, out + done, &tail) || tail != 0)) rc = ErrorFailure;
  }
  if (Failed(rc)) ERR_clear_error();
  return rc;
}

}  // namespace

// Clears the output first and leaves it empty on failure. Empty data gives empty output in each
// padding mode, with no padding block, and CryptoDecrypt mirrors this. For AES with PKCS7, 16
// bytes become 32.
ResultCode CryptoEncrypt(const CryptoMethod* method, const CryptoKeyMaterial* key, const uint8_t* iv,
                         CryptoPadding padding, const uint8_t* data, size_t length, std::string* cipher) {
  cipher->clear();
  if (!method) return ErrorInvalidArgument;
  if (length == 0) return ResultOk;
  std::string padded;
  ResultCode rc;
  // RC4 is a stream cipher, so its output is as long as its input and the padding argument is
  // ignored.
  if (method->id == CryptoCipherRc4) {
    try {
      padded.assign(reinterpret_cast<const char*>(data), length);
    } catch (...) {
      return ErrorOutOfMemory;
    }
  } else {
    rc = CryptoPad(padding, method->blockSize, data, length, &padded);
    if (Failed(rc)) return rc;
  }
  try {
    cipher->resize(padded.size());
  } catch (...) {
    return ErrorOutOfMemory;
  }
  rc = RunCipher(method, key, iv, true, reinterpret_cast<const uint8_t*>(padded.data()), padded.size(),
                 reinterpret_cast<uint8_t*>(&(*cipher)[0]));
  // This copy holds the plaintext, so it is wiped whether or not the cipher succeeded. It has at
  // least one byte here, as empty input returned earlier.
  OPENSSL_cleanse(&padded[0], padded.size());
  if (Failed(rc)) cipher->clear();
  return rc;
}

// Decrypts and then removes the padding, except for RC4, which has none. If either step fails, the
// output is cleared, so no partial plaintext reaches the caller.
ResultCode CryptoDecrypt(const CryptoMethod* method, const CryptoKeyMaterial* key, const uint8_t* iv,
                         CryptoPadding padding, const uint8_t* cipher, size_t length, std::string* data) {
  data->clear();
  if (!method) return ErrorInvalidArgument;
  if (length == 0) return ResultOk;
  std::string whole;
  // A partial last block is filled up with zero bytes, because RunCipher needs whole blocks. For
  // AES, 20 bytes get 12 more and 32 are decrypted.
  size_t missing = (method->blockSize - length % method->blockSize) % method->blockSize;
  try {
    whole.assign(reinterpret_cast<const char*>(cipher), length);
    whole.resize(length + missing, '\0');
    data->resize(whole.size());
  } catch (...) {
    return ErrorOutOfMemory;
  }
  ResultCode rc = RunCipher(method, key, iv, false, reinterpret_cast<const uint8_t*>(whole.data()), whole.size(),
                            reinterpret_cast<uint8_t*>(&(*data)[0]));
  if (Succeeded(rc) && method->id != CryptoCipherRc4) rc = CryptoUnpad(padding, method->blockSize, data);
  if (Failed(rc)) data->clear();
  return rc;
}

// ---- digests and HMAC -----------------------------------------------------

const CryptoHashMethod CryptoHashMethods[CryptoHashMethodCount] = {
    {"MD5", CryptoHashMd5, 16, 64},       {"SHA", CryptoHashSha0, 20, 64},
    {"SHA1", CryptoHashSha1, 20, 64},     {"SHA224", CryptoHashSha224, 28, 64},
    {"SHA256", CryptoHashSha256, 32, 64}, {"SHA384", CryptoHashSha384, 48, 128},
    {"SHA512", CryptoHashSha512, 64, 128},
};

// Finds any hash in the table, SHA-0 under the name "SHA" included.
const CryptoHashMethod* CryptoHashFind(const char16_t* name, size_t length) {
  for (const CryptoHashMethod& m : CryptoHashMethods) {
    if (NameEquals(name, length, m.name)) return &m;
  }
  return nullptr;
}

// Narrows the lookup to four hashes for use with HMAC. The limit applies to this lookup alone;
// CryptoHmac itself takes whatever method it is given.
const CryptoHashMethod* CryptoMacHashFind(const char16_t* name, size_t length) {
  const CryptoHashMethod* m = CryptoHashFind(name, length);
  if (!m) return nullptr;
  switch (m->id) {
    case CryptoHashMd5:
    case CryptoHashSha1:
    case CryptoHashSha256:
    case CryptoHashSha512: return m;
    default: return nullptr;
  }
}

namespace {

EVP_MD* FetchDigest(CryptoHashId id) {
  // Indexed by id, so the order must match CryptoHashMethods. SHA-0 has no name because it is
  // computed by the Sha0 functions, and asking for it here gives null.
  static const char* const names[CryptoHashMethodCount] = {"MD5", nullptr, "SHA1", "SHA224",
                                                           "SHA256", "SHA384", "SHA512"};
  static EVP_MD* digests[CryptoHashMethodCount];
  if (id >= CryptoHashMethodCount || !names[id]) return nullptr;
  // A failed fetch leaves the slot null, so the next call tries again.
  if (!digests[id]) {
    OSSL_LIB_CTX* context = nullptr;
    if (Failed(CryptoLibraryContext(&context))) return nullptr;
    digests[id] = EVP_MD_fetch(context, names[id], nullptr);
    if (!digests[id]) ERR_clear_error();
  }
  return digests[id];
}

// The largest block size in the hash table, that of SHA384 and SHA512. It sizes the HMAC pads, and
// CryptoHashBegin refuses a method with a larger block.
constexpr size_t kMaxBlock = 128;

}  // namespace

// One running hash or HMAC. Between begin and final, an HMAC has its inner hash in progress and
// keeps the key only in the form of outerPad, which the closing outer hash needs.
struct CryptoHashState {
  const CryptoHashMethod* method;
  EVP_MD_CTX* md;  // null for SHA-0
  Sha0Context sha0;
  bool hmac;
  bool finished;
  uint8_t outerPad[kMaxBlock];
};

namespace {

// Starts a fresh digest and can be called again on the same state. An HMAC does so two or three
// times, reusing the one OpenSSL context.
ResultCode PlainBegin(CryptoHashState* state) {
  if (state->method->id == CryptoHashSha0) {
    Sha0Init(&state->sha0);
    return ResultOk;
  }
  EVP_MD* md = FetchDigest(state->method->id);
  if (!md) return ErrorFailure;
  if (!state->md && !(state->md = EVP_MD_CTX_new())) return ErrorOutOfMemory;
  if (!EVP_DigestInit_ex2(state->md, md, nullptr)) {
    ERR_clear_error();
    return ErrorFailure;
  }
  return ResultOk;
}

ResultCode PlainUpdate(CryptoHashState* state, const void* data, size_t length) {
  if (state->method->id == CryptoHashSha0) {
    Sha0Update(&state->sha0, data, length);
    return ResultOk;
  }
  if (!EVP_DigestUpdate(state->md, data, length)) {
    ERR_clear_error();
    return ErrorFailure;
  }
  return ResultOk;
}

// Writes method->size bytes to digest. The reported size is compared with the table, as callers
// rely on the table for their buffers and copies.
ResultCode PlainFinal(CryptoHashState* state, uint8_t* digest) {
  if (state->method->id == CryptoHashSha0) {
    Sha0Final(&state->sha0, digest);
    return ResultOk;
  }
  unsigned int size = 0;
  if (!EVP_DigestFinal_ex(state->md, digest, &size) || size != state->method->size) {
    ERR_clear_error();
    return ErrorFailure;
  }
  return ResultOk;
}

}  // namespace

// On success the caller owns the state and must release it with CryptoHashFree; on failure the
// result stays null. The key is read only when hmac is set.
ResultCode CryptoHashBegin(const CryptoHashMethod* method, const uint8_t* key, size_t keyLength, bool hmac,
                           CryptoHashState** result) {
  *result = nullptr;
  if (!method || method->blockSize > kMaxBlock) return ErrorInvalidArgument;
  // The parentheses zero the whole state. PlainBegin and CryptoHashFree depend on md starting as
  // null, and the update and final calls on finished starting as false.
  CryptoHashState* state = new (std::nothrow) CryptoHashState();
  if (!state) return ErrorOutOfMemory;
  state->method = method;
  state->hmac = hmac;
  ResultCode rc = ResultOk;
  if (hmac) {
    // The HMAC construction over our own digest layer, so SHA-0 gets the
    // same one as the digests OpenSSL provides.
    uint8_t block[kMaxBlock] = {};
    // HMAC needs a key of exactly one block. A longer key is replaced by its digest, a shorter one
    // is followed by zeros, and one of exactly a block is used unchanged. For SHA256, a 100-byte
    // key becomes 32 digest bytes and 32 zeros.
    if (keyLength > method->blockSize) {
      rc = PlainBegin(state);
      if (Succeeded(rc)) rc = PlainUpdate(state, key, keyLength);
      if (Succeeded(rc)) rc = PlainFinal(state, block);
    } else if (keyLength) {
      std::memcpy(block, key, keyLength);
    }
    uint8_t innerPad[kMaxBlock];
    for (size_t i = 0; i < method->blockSize; i++) {
      innerPad[i] = block[i] ^ 0x36;
      state->outerPad[i] = block[i] ^ 0x5c;
    }
    // Restarts the digest, which may just have hashed the key, and feeds the inner pad first, so
    // that later updates carry just the message.
    if (Succeeded(rc)) rc = PlainBegin(state);
    if (Succeeded(rc)) rc = PlainUpdate(state, innerPad, method->blockSize);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(innerPad, sizeof innerPad);
  } else {
    rc = PlainBegin(state);
  }
  if (Failed(rc)) {
    CryptoHashFree(state);
    return rc;
  }
  *result = state;
  return ResultOk;
}

ResultCode CryptoHashUpdate(CryptoHashState* state, const void* data, size_t length) {
  // A finished state can't be continued; a new one has to be begun.
  if (!state || state->finished) return ErrorUnexpected;
  // Returns before data is looked at, so a null pointer is fine with a length of zero.
  if (length == 0) return ResultOk;
  return PlainUpdate(state, data, length);
}

ResultCode CryptoHashFinal(CryptoHashState* state, uint8_t* digest) {
  if (!state || state->finished) return ErrorUnexpected;
  // Set before the work starts, so a failed final closes the state too.
  state->finished = true;
  ResultCode rc = PlainFinal(state, digest);
  if (Failed(rc) || !state->hmac) return rc;
  uint8_t inner[CryptoHashCapacity];
  // The inner digest is moved aside because the outer hash takes it as input and then writes the
  // finished MAC to the same caller buffer.
  std::memcpy(inner, digest, state->method->size);
  rc = PlainBegin(state);
  if (Succeeded(rc)) rc = PlainUpdate(state, state->outerPad, state->method->blockSize);
  if (Succeeded(rc)) rc = PlainUpdate(state, inner, state->method->size);
  if (Succeeded(rc)) rc = PlainFinal(state, digest);
  OPENSSL_cleanse(inner, sizeof inner);
  return rc;
}

// Accepts null and a state at any stage. The outer pad comes from the key and the SHA-0 context
// holds hashed data, so both are wiped before the memory is released.
void CryptoHashFree(CryptoHashState* state) {
  if (!state) return;
  EVP_MD_CTX_free(state->md);
  OPENSSL_cleanse(state->outerPad, sizeof state->outerPad);
  OPENSSL_cleanse(&state->sha0, sizeof state->sha0);
  delete state;
}

namespace {

// Runs the whole sequence and skips the remaining steps after a failure. The free is
// unconditional, which works because a failed begin leaves state null.
ResultCode HashOnce(const CryptoHashMethod* method, const uint8_t* key, size_t keyLength, bool hmac,
                    const void* data, size_t length, uint8_t* out) {
  CryptoHashState* state = nullptr;
  ResultCode rc = CryptoHashBegin(method, key, keyLength, hmac, &state);
  if (Succeeded(rc)) rc = CryptoHashUpdate(state, data, length);
  if (Succeeded(rc)) rc = CryptoHashFinal(state, out);
  CryptoHashFree(state);
  return rc;
}

}  // namespace

ResultCode CryptoDigest(const CryptoHashMethod* method, const void* data, size_t length, uint8_t* digest) {
  return HashOnce(method, nullptr, 0, false, data, length, digest);
}

ResultCode CryptoHmac(const CryptoHashMethod* method, const uint8_t* key, size_t keyLength, const void* data,
                      size_t length, uint8_t* mac) {
  return HashOnce(method, key, keyLength, true, data, length, mac);
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so timing doesn't reveal how much
// of a tag matched. Both buffers must hold length bytes, and a length of zero compares as equal.
bool CryptoTagsEqual(const void* a, const void* b, size_t length) { return CRYPTO_memcmp(a, b, length) == 0; }

// ---- random ---------------------------------------------------------------

ResultCode CryptoRandom(void* buffer, size_t length) {
  // An empty request succeeds without calling the generator.
  if (length == 0) return ResultOk;
  return RandomGenerate(buffer, length);
}
