/*
 * Gives scripts the global objects Base64 and Crypto, turning script values into byte strings,
 * calling the cipher core or OpenSSL, and handing the resulting bytes back as strings. Encrypt,
 * Decrypt and their signed forms share one path: CipherMember has ReadArguments collect method,
 * key, IV, data and padding into a CipherArguments, then runs the cipher and, for the signed
 * forms, the HMAC. A CryptoKey object owns a heap block of raw key bytes, which the hash and
 * cipher members accept in place of key text and which its finalizer wipes and frees. Failures end
 * in JsFail with a code and message, after an engine exception from a failed conversion or
 * allocation has been cleared. JavascriptCryptoRegister puts it all on the global object, together
 * with the read-only descriptions of hashes and ciphers.
 */
#include "library/jscrypto.h"

#include <js/Array.h>
#include <js/Conversions.h>
#include <js/Object.h>
#include <js/PropertySpec.h>
#include <js/String.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "base/codecs.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/random.h"
#include "base/streams/memorystream.h"
#include "library/jsx509.h"

namespace {

// ---- the CryptoKey class --------------------------------------------------

void CryptoKeyFinalize(JS::GCContext*, JSObject* obj);

// The position matters: finalize is the seventh entry of JSClassOps, so one null more or less
// would install CryptoKeyFinalize as a different hook.
const JSClassOps kCryptoKeyOps = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, CryptoKeyFinalize, nullptr, nullptr, nullptr};
// Foreground finalization keeps CryptoKeyFinalize on the engine's main thread; it closes a stream
// and frees heap memory, work that would otherwise run on the background sweeping thread.
const JSClass kCryptoKeyClass = {"CryptoKey", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE,
                                 &kCryptoKeyOps};

// Runs when the collector drops the key object. The order matters: the stream that
// CryptoKeyGetStream made over the key bytes is closed first, then the bytes are wiped, and only
// then is the block that holds both freed.
void CryptoKeyFinalize(JS::GCContext*, JSObject* obj) {
  auto* block = JsGetPrivateAs<CryptoKeyInternals>(obj, &kCryptoKeyClass);
  // Null when Crypto_Key failed after creating the object but before JsSetPrivate gave it a block.
  if (!block) return;
  if (block->stream) StreamClose(block->stream, 0);
  OPENSSL_cleanse(block->key, sizeof block->key);
  MemoryFree(ProcessHeap(), 0, block);
}

// Null means "not a key object", and callers then read the value as key text. The pointer is
// borrowed: it belongs to the script object and lasts only as long as that object does.
CryptoKeyInternals* CryptoKeyFromValue(JS::HandleValue value) {
  if (!value.isObject()) return nullptr;
  return JsGetPrivateAs<CryptoKeyInternals>(&value.toObject(), &kCryptoKeyClass);
}

// ---- the objects Base64 and Crypto and the metadata -----------------------

const JSClass kBase64Class = {"Base64", JSCLASS_HAS_RESERVED_SLOTS(1)};
const JSClass kCryptoClass = {"Crypto", JSCLASS_HAS_RESERVED_SLOTS(1)};
// Metadata objects keep their name in slot 1 (slot 0 is the empty private
// slot every host class has).
const JSClass kMetadataClass = {"CryptoMethod", JSCLASS_HAS_RESERVED_SLOTS(2)};
// NewMetadata fills this slot and Metadata_Name reads it, so the two must agree on the index.
constexpr uint32_t kMetadataNameSlot = 1;

// ---- bytes from script values ---------------------------------------------

// Wipes a buffer that held key bytes when it goes.
struct SecretBytes {
  // Not copyable, so the key bytes don't spread into a second buffer that this destructor would
  // not reach.
  std::string bytes;
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() {
    // The check keeps bytes[0] from being wiped when there is nothing to wipe.
    if (!bytes.empty()) OPENSSL_cleanse(&bytes[0], bytes.size());
  }
};

// The text rule: UTF-8 when any character is above 127, else one byte per
// character. False with no exception when the value cannot become text.
bool TextBytes(JSContext* cx, JS::HandleValue value, std::string* out) {
  std::u16string text;
  if (!JsValueToU16(cx, value, &text)) {
    JS_ClearPendingException(cx);
    return false;
  }
  // One character above 127 switches the whole text to UTF-8, not just that character. The letter
  // U+00E9 therefore becomes the two bytes C3 A9 here, while NarrowBytes turns it into the single
  // byte E9. Swapping the two helpers would change every key or digest made from such text.
  bool wide = false;
  for (char16_t c : text) {
    if (c > 127) {
      wide = true;
      break;
    }
  }
  if (wide) {
    *out = JsUtf16ToUtf8(text.data(), text.size());
  } else {
    // Nothing is lost by narrowing here, because the loop above has shown that every character is
    // at most 127.
    out->assign(text.begin(), text.end());
  }
  // The text may be a key or HMAC key, so the UTF-16 copy is wiped as well; the caller is
  // responsible for the bytes in out.
  OPENSSL_cleanse(&text[0], text.size() * sizeof(char16_t));
  return true;
}

// The narrow rule: each character's low 8 bits. False with no exception.
bool NarrowBytes(JSContext* cx, JS::HandleValue value, std::string* out) {
  // Clearing the engine's exception lets the caller raise its own with JsFail, naming the argument
  // that was at fault.
  if (!JsValueToBytes(cx, value, out)) {
    JS_ClearPendingException(cx);
    return false;
  }
  return true;
}

// Keeps the text as UTF-16, the form in which the core's name lookups take it. Used for method and
// padding names, not for data.
bool MethodText(JSContext* cx, JS::HandleValue value, std::u16string* out) {
  if (!JsValueToU16(cx, value, out)) {
    JS_ClearPendingException(cx);
    return false;
  }
  return true;
}

// The last step of the members that return bytes. The engine's own exception from a failed
// allocation is cleared first, so that the script sees the code and message chosen by the caller.
bool ReturnBytes(JSContext* cx, const JS::CallArgs& args, const void* bytes, size_t length, ResultCode code,
                 const char16_t* message) {
  JSString* str = JsNewByteString(cx, bytes, length);
  if (!str) {
    JS_ClearPendingException(cx);
    return JsFail(cx, code, message);
  }
  args.rval().setString(str);
  return true;
}

// A view into the string, not a copy: it is valid only until the string is changed or destroyed.
const uint8_t* Data(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// ---- Base64 ---------------------------------------------------------------

bool Base64_Encode(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // An absent argument and one that cannot be converted give the same message, here and in Decode.
  if (args.length() < 1) return JsFail(cx, ErrorInvalidArgument, u"Error no plaintext data argument passed");
  std::string data;
  if (!NarrowBytes(cx, args[0], &data)) return JsFail(cx, ErrorInvalidArgument, u"Error no plaintext data argument passed");
  // The comma form sets the result and returns true in one statement; the other members use it for
  // empty results too.
  if (data.empty()) return args.rval().setString(JS_GetEmptyString(cx)), true;
  // Four characters for each group of three bytes, rounded up: 5 bytes give (5 + 2) / 3 * 4 = 8
  // characters. No room is counted for a terminating zero, as the result is passed on with its
  // length.
  size_t capacity = (data.size() + 2) / 3 * 4;
  std::unique_ptr<char[]> out(new (std::nothrow) char[capacity]);
  // The message of the failed allocation says "decode" in both members.
  if (!out) return JsFail(cx, ErrorOutOfMemory, u"Error out of memory allocating result for base64 decode");
  // The capacity goes in as the room available and is used afterwards as the length of the result.
  ResultCode rc = Base64Encode(data.data(), &capacity, data.size(), out.get());
  if (Failed(rc)) return JsFail(cx, rc, u"Error base64encode operation failed");
  return ReturnBytes(cx, args, out.get(), capacity, ErrorOutOfMemory,
                     u"Error allocating string to hold base64encode result");
}

bool Base64_Decode(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.length() < 1) return JsFail(cx, ErrorInvalidArgument, u"Error no base64 data argument passed");
  // Null and undefined come back unchanged instead of being converted to text and decoded. Encode
  // has no such case.
  if (args[0].isNullOrUndefined()) {
    args.rval().set(args[0]);
    return true;
  }
  std::string text;
  if (!NarrowBytes(cx, args[0], &text)) return JsFail(cx, ErrorInvalidArgument, u"Error no base64 data argument passed");
  if (text.empty()) return args.rval().setString(JS_GetEmptyString(cx)), true;
  // Three bytes for each four characters plus one spare group, which covers a last group that is
  // incomplete: 8 characters give 9 bytes of room, 10 characters also 9. The decoded length
  // replaces this value in the call below.
  size_t capacity = (text.size() / 4 + 1) * 3;
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[capacity]);
  if (!out) return JsFail(cx, ErrorOutOfMemory, u"Error out of memory allocating result for base64 decode");
  ResultCode rc = Base64Decode(text.size(), text.data(), out.get(), &capacity);
  if (Failed(rc)) return JsFail(cx, rc, u"Error base64decode operation failed");
  return ReturnBytes(cx, args, out.get(), capacity, ErrorOutOfMemory,
                     u"Error allocating string to hold base64decode result");
}

const JSFunctionSpec kBase64Functions[] = {
    JS_FN("Encode", Base64_Encode, 1, 0),
    JS_FN("Decode", Base64_Decode, 1, 0),
    JS_FS_END,
};

// ---- Crypto.Hash ----------------------------------------------------------

struct HashHolder {
  // Owned by the holder, so each return after CryptoHashBegin, the failing ones included, frees
  // the state and wipes its key pads.
  CryptoHashState* state = nullptr;
  ~HashHolder() { CryptoHashFree(state); }
};

// Two arguments (method, data) give a plain digest; three or more (method, key, data) give an
// HMAC. The data may be a stream, which is read in blocks, or anything convertible to text, which
// goes through TextBytes.
bool Crypto_Hash(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.length() < 2)
    return JsFail(cx, ErrorInvalidArgument, u"Error need hash method and hash data arguments");
  bool hmac = args.length() >= 3;
  // The data moves from second to third place once a key is present.
  JS::HandleValue dataValue = args[hmac ? 2 : 1];
  if (dataValue.isUndefined()) return JsFail(cx, ErrorInvalidArgument, u"Error need hash data argument");
  std::u16string methodName;
  if (!MethodText(cx, args[0], &methodName))
    return JsFail(cx, ErrorInvalidArgument, u"Error could not convert first argument to hash method");

  SecretBytes key;
  if (hmac) {
    // The key bytes are copied before the data argument is converted, so nothing later depends on
    // the key object's block. A key object contributes exactly its keyLength bytes, not the whole
    // buffer.
    if (CryptoKeyInternals* object = CryptoKeyFromValue(args[1])) {
      key.bytes.assign(reinterpret_cast<const char*>(object->key), object->keyLength);
    } else if (!TextBytes(cx, args[1], &key.bytes)) {
      return JsFail(cx, ErrorInvalidArgument, u"Error could not convert second argument to string");
    }
  }

  Stream* stream = nullptr;
  ResultCode rc = JsStreamFromValue(cx, dataValue, &stream);
  if (Failed(rc)) return JsFail(cx, ErrorInvalidArgument, u"Error could not convert third argument to stream");
  std::string data;
  // A null stream with a successful code means that the value is not a stream and is to be read as
  // text. The check for empty text comes before the method lookup, so an unknown method name with
  // empty text still returns the empty string; an empty stream does go on to be hashed.
  if (!stream) {
    if (!TextBytes(cx, dataValue, &data))
      return JsFail(cx, ErrorInvalidArgument, u"Error could not convert second argument to string");
    // Stored results depend on this: the digest of no text is no text.
    if (data.empty()) return args.rval().setString(JS_GetEmptyString(cx)), true;
  }

  const CryptoHashMethod* method = CryptoHashFind(methodName.data(), methodName.size());
  if (!method) return JsFail(cx, ErrorInvalidArgument, u"Error invalid hash method requested");
  HashHolder hash;
  // For a plain digest the key is empty and hmac is false, so the same call serves both forms.
  rc = CryptoHashBegin(method, Data(key.bytes), key.bytes.size(), hmac, &hash.state);
  if (Failed(rc)) return JsFail(cx, ErrorOutOfMemory, u"Error allocating hash result string");
  if (stream) {
    // Hashing block by block keeps memory use constant whatever the stream's length: 2500 bytes
    // can pass as 1024, 1024 and 452.
    uint8_t block[1024];
    for (;;) {
      uint32_t got = 0;
      ResultCode read = StreamRead(stream, block, sizeof block, &got);
      if (Failed(read)) return JsFail(cx, ErrorOutOfMemory, u"Error allocating hash result string");
      if (got) rc = CryptoHashUpdate(hash.state, block, got);
      if (Failed(rc)) return JsFail(cx, ErrorOutOfMemory, u"Error allocating hash result string");
      // The test comes after the update because ResultFalse can arrive together with a last
      // partial block, which must still be hashed. A stream that reports only success ends with a
      // read of 0 bytes.
      if (got == 0 || read == ResultFalse) break;
    }
  } else {
    rc = CryptoHashUpdate(hash.state, data.data(), data.size());
    if (Failed(rc)) return JsFail(cx, ErrorOutOfMemory, u"Error allocating hash result string");
  }
  uint8_t digest[CryptoHashCapacity];
  rc = CryptoHashFinal(hash.state, digest);
  if (Failed(rc)) return JsFail(cx, ErrorOutOfMemory, u"Error allocating hash result string");
  // Only the method's own size is returned, for example 20 of the 64 bytes of room for SHA1; the
  // rest of digest was never set.
  return ReturnBytes(cx, args, digest, method->size, ErrorOutOfMemory, u"Error allocating hash result string");
}

// ---- the cipher members ---------------------------------------------------

enum class CipherCall { Encrypt, Decrypt, EncryptAndSign, DecryptAndVerify };

// Chooses only the wording of an error message; the real branching is the switch in CipherMember.
bool Encrypting(CipherCall call) { return call == CipherCall::Encrypt || call == CipherCall::EncryptAndSign; }
// Signed forms take a method name with a hash suffix, and ReadMethod sets macMethod for these
// alone.
bool Signed(CipherCall call) { return call == CipherCall::EncryptAndSign || call == CipherCall::DecryptAndVerify; }

// Everything a cipher member reads from its arguments.
struct CipherArguments {
  // Kept null rather than refused at once; RunEncrypt and RunDecrypt raise the error, so they must
  // run before anything trusts this pointer.
  const CryptoMethod* method = nullptr;        // null: an unknown cipher name
  const CryptoHashMethod* macMethod = nullptr;  // the signed forms only
  // Wiped with the structure on each way out of CipherMember. It stays at length 0 when key text
  // came with an unknown method.
  CryptoKeyMaterial key;                        // prepared (when method is known)
  SecretBytes macKey;                           // the key before derivation
  // Keeps these zeros when the IV argument is null or undefined, because ReadArguments then skips
  // CryptoIvFill.
  uint8_t iv[CryptoIvCapacity] = {};
  std::string data;                             // plain text or (signed) cipher text
  // The mode used when the script passes no padding argument. It is also set for RC4, where the
  // core applies no padding.
  CryptoPadding padding = CryptoPaddingZeros;
};

// The default branch serves both decrypting calls, which share one message.
const char16_t* UsageMessage(CipherCall call) {
  switch (call) {
    case CipherCall::Encrypt:
      return u"Error must pass encryption method, key and initialization vector and data to encrypt";
    case CipherCall::EncryptAndSign:
      return u"Error must pass encryption method + hash algorithm, key, initialization vector and data to encrypt";
    default: return u"Error must pass encryption method, key and initialization vector and cipher to decrypt";
  }
}

// Splits a signed name at its last dash: in "AES-SHA256" the dash is at index 3, so "SHA256" goes
// to the HMAC lookup and the first 3 characters to the cipher lookup. A bad hash name fails here,
// while a bad cipher name only leaves method null.
bool ReadMethod(JSContext* cx, const JS::CallArgs& args, CipherCall call, CipherArguments* in) {
  std::u16string name;
  if (!MethodText(cx, args[0], &name))
    return JsFail(cx, ErrorInvalidArgument, u"Error could not convert method argument to string");
  // Unsigned calls look up the whole name, so a name with a hash suffix finds no cipher there.
  size_t cipherLength = name.size();
  if (Signed(call)) {
    size_t dash = name.rfind(u'-');
    if (dash == std::u16string::npos) return JsFail(cx, ErrorInvalidArgument, u"Error retrieving method data");
    in->macMethod = CryptoMacHashFind(name.data() + dash + 1, name.size() - dash - 1);
    if (!in->macMethod) return JsFail(cx, ErrorInvalidArgument, u"Error invalid hashing algorithm specified");
    cipherLength = dash;
  }
  in->method = CryptoMethodFind(name.data(), cipherLength);
  return true;
}

// Fills two keys: the prepared cipher key and macKey for the HMAC. A key object is used as raw
// bytes, sized for the method; text goes through the core's digest derivation. Needs ReadMethod to
// have run, since both ways depend on the method.
bool ReadKey(JSContext* cx, JS::HandleValue value, CipherCall call, CipherArguments* in) {
  if (CryptoKeyInternals* object = CryptoKeyFromValue(value)) {
    ResultCode rc = CryptoKeyFromBytes(in->method, object->key, object->keyLength, sizeof object->key, &in->key);
    if (Failed(rc))
      return JsFail(cx, ErrorInvalidArgument,
                    call == CipherCall::Encrypt ? u"Error retrieving key size" : u"Error calculating key size");
    // With a key object the HMAC key is the prepared key, including any zeros added to reach the
    // method's size. With text it is the text's own bytes, not the derived key. Signed data
    // verifies only if this distinction is kept.
    in->macKey.bytes.assign(reinterpret_cast<const char*>(in->key.bytes), in->key.length);
    return true;
  }
  if (!TextBytes(cx, value, &in->macKey.bytes))
    return JsFail(cx, ErrorInvalidArgument, u"Error could not convert key argument to string");
  // Refused here for known and unknown methods alike; the derivation below would be reached only
  // for known ones.
  if (in->macKey.bytes.empty()) return JsFail(cx, ErrorInvalidArgument, u"Error cannot use empty key");
  // An unknown method is refused once every argument has been read.
  if (!in->method) return true;
  ResultCode rc = CryptoKeyDerive(in->method, Data(in->macKey.bytes), in->macKey.bytes.size(), &in->key);
  if (Failed(rc)) return JsFail(cx, ErrorInvalidArgument, u"Error retrieving key data");
  return true;
}

// Reads the arguments in a fixed order, and the first one that fails decides the message. Returns
// false with an exception pending, or true with empty telling the caller to return an empty string
// without running the cipher.
bool ReadArguments(JSContext* cx, const JS::CallArgs& args, CipherCall call, CipherArguments* in, bool* empty) {
  *empty = false;
  if (args.length() < 4) return JsFail(cx, ErrorInvalidArgument, UsageMessage(call));
  // The method must come first: ReadKey sizes or derives the key for it, and the IV is cut or
  // padded to its size.
  if (!ReadMethod(cx, args, call, in) || !ReadKey(cx, args[1], call, in)) return false;
  if (!args[2].isNullOrUndefined()) {
    std::string iv;
    if (!NarrowBytes(cx, args[2], &iv))
      return JsFail(cx, ErrorInvalidArgument, u"Error could not convert IV argument to string");
    // With an unknown method the AES entry stands in, so that the fill has a valid IV size; the
    // result is never used, as the run step refuses the call. Indexing by id relies on the table
    // being in enum order.
    CryptoIvFill(in->method ? in->method : &CryptoMethods[CryptoCipherAes], Data(iv), iv.size(), in->iv);
  }
  if (!NarrowBytes(cx, args[3], &in->data))
    return JsFail(cx, ErrorInvalidArgument, Encrypting(call) ? u"Error could not convert plain text argument to string"
                                                             : u"Error could not convert cipher argument to string");
  // DecryptAndVerify refuses text too short to hold its HMAC, the empty one too.
  if (in->data.empty() && call != CipherCall::DecryptAndVerify) {
    *empty = true;
    // Returns before the padding argument is looked at, so an invalid padding name goes unnoticed
    // when the data is empty.
    return true;
  }
  if (args.length() == 5) {
    std::u16string padding;
    if (!MethodText(cx, args[4], &padding))
      return JsFail(cx, ErrorInvalidArgument, u"Error could not convert padding mode argument to string");
    if (Failed(CryptoPaddingFind(padding.data(), padding.size(), &in->padding)))
      return JsFail(cx, ErrorInvalidArgument, u"Error invalid padding mode argument");
  }
  return true;
}

// The method check must stay first, because the key is not prepared when the method is null. Any
// failure other than lack of memory keeps its own code but shares one message.
bool RunEncrypt(JSContext* cx, CipherArguments* in, std::string* cipher) {
  if (!in->method) return JsFail(cx, ErrorInvalidArgument, u"Error invalid algorithm");
  ResultCode rc = CryptoEncrypt(in->method, &in->key, in->iv, in->padding, Data(in->data), in->data.size(), cipher);
  if (rc == ErrorOutOfMemory)
    return JsFail(cx, rc, u"Error out of memory allocating buffer for encryption result buffer");
  if (Failed(rc)) return JsFail(cx, rc, u"Error padding data");
  return true;
}

// The length is passed separately because signed text still has its HMAC at the end of in->data:
// 48 bytes signed with SHA256 leave 16 to decrypt.
bool RunDecrypt(JSContext* cx, CipherArguments* in, size_t length, std::string* plain) {
  if (!in->method) return JsFail(cx, ErrorInvalidArgument, u"Error invalid algorithm");
  ResultCode rc = CryptoDecrypt(in->method, &in->key, in->iv, in->padding, Data(in->data), length, plain);
  if (rc == ErrorOutOfMemory)
    return JsFail(cx, rc, u"Error out of memory allocating buffer for decryption result buffer");
  if (Failed(rc)) return JsFail(cx, rc, u"Error decrypting data");
  return true;
}

// The common body of the four cipher members. The signed forms append the HMAC after the cipher
// text, and verification takes it off the end again, so both must use the same size and macKey.
bool CipherMember(JSContext* cx, unsigned argc, JS::Value* vp, CipherCall call) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  CipherArguments in;
  bool empty = false;
  if (!ReadArguments(cx, args, call, &in, &empty)) return false;
  if (empty) return args.rval().setString(JS_GetEmptyString(cx)), true;

  std::string out;
  uint8_t mac[CryptoHashCapacity];
  switch (call) {
    case CipherCall::Encrypt:
      if (!RunEncrypt(cx, &in, &out)) return false;
      return ReturnBytes(cx, args, out.data(), out.size(), ErrorInvalidArgument,
                         u"Error allocating string to hold encryption result");
    case CipherCall::EncryptAndSign: {
      if (!RunEncrypt(cx, &in, &out)) return false;
      // The HMAC covers the cipher text alone: signed text stored so far
      // carries no IV to cover.
      ResultCode rc = CryptoHmac(in.macMethod, Data(in.macKey.bytes), in.macKey.bytes.size(), out.data(),
                                 out.size(), mac);
      if (Failed(rc)) return JsFail(cx, rc, u"Error allocating cipher text buffer");
      // Appended as raw bytes with no separator or length: 20 bytes under AES with PKCS7 become
      // 32, and SHA1 adds 20 for 52 in all.
      out.append(reinterpret_cast<const char*>(mac), in.macMethod->size);
      return ReturnBytes(cx, args, out.data(), out.size(), ErrorInvalidArgument,
                         u"Error allocating string to hold encryption result");
    }
    case CipherCall::Decrypt:
      if (!RunDecrypt(cx, &in, in.data.size(), &out)) return false;
      return ReturnBytes(cx, args, out.data(), out.size(), ErrorInvalidArgument,
                         u"Error allocating result decryption string");
    case CipherCall::DecryptAndVerify: {
      size_t macSize = in.macMethod->size;
      // This check must precede the subtraction, which is unsigned: 10 - 32 would wrap round to a
      // huge length.
      if (in.data.size() < macSize)
        return JsFail(cx, ErrorFailure, u"Error invalid cipher text passed to DecryptAndVerify");
      size_t length = in.data.size() - macSize;
      // The HMAC is recomputed over the cipher text and compared before any decryption, so altered
      // text fails here and never reaches the padding step, whose errors would read differently.
      ResultCode rc = CryptoHmac(in.macMethod, Data(in.macKey.bytes), in.macKey.bytes.size(), in.data.data(),
                                 length, mac);
      if (Failed(rc)) return JsFail(cx, rc, u"Error allocating result buffer for decryption");
      if (!CryptoTagsEqual(mac, in.data.data() + length, macSize))
        return JsFail(cx, ErrorFailure, u"Error verification failed");
      // Reached when the input was nothing but a matching HMAC; there is no cipher text to
      // decrypt.
      if (length == 0) return args.rval().setString(JS_GetEmptyString(cx)), true;
      if (!RunDecrypt(cx, &in, length, &out)) return false;
      return ReturnBytes(cx, args, out.data(), out.size(), ErrorOutOfMemory,
                         u"Error allocating result decryption string");
    }
  }
  return false;
}

bool Crypto_Encrypt(JSContext* cx, unsigned argc, JS::Value* vp) {
  return CipherMember(cx, argc, vp, CipherCall::Encrypt);
}
bool Crypto_Decrypt(JSContext* cx, unsigned argc, JS::Value* vp) {
  return CipherMember(cx, argc, vp, CipherCall::Decrypt);
}
bool Crypto_EncryptAndSign(JSContext* cx, unsigned argc, JS::Value* vp) {
  return CipherMember(cx, argc, vp, CipherCall::EncryptAndSign);
}
bool Crypto_DecryptAndVerify(JSContext* cx, unsigned argc, JS::Value* vp) {
  return CipherMember(cx, argc, vp, CipherCall::DecryptAndVerify);
}

// ---- Crypto.Random and Crypto.Key -----------------------------------------

bool Crypto_Random(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.length() < 1) return JsFail(cx, ErrorInvalidArgument, u"Error must supply number of random bytes required");
  int32_t count = 0;
  // The usual script conversion applies: 1.9 asks for one byte, and NaN for none.
  if (!JS::ToInt32(cx, args[0], &count)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error could not convert argument to an integer");
  }
  // No string can hold more: refuse before allocating anything.
  if (count < 0 || static_cast<uint32_t>(count) > JS::MaxStringLength)
    return JsFail(cx, ErrorOutOfMemory, u"Error out of memory allocating buffer for random data");
  // A count of 0 still allocates one byte, so the null test below means only that memory ran out;
  // the result is then an empty string.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[count ? count : 1]);
  if (!buffer) return JsFail(cx, ErrorOutOfMemory, u"Error out of memory allocating buffer for random data");
  ResultCode rc = CryptoRandom(buffer.get(), static_cast<size_t>(count));
  if (Failed(rc)) return JsFail(cx, rc, u"Error retrieving random data");
  return ReturnBytes(cx, args, buffer.get(), static_cast<size_t>(count), ErrorOutOfMemory,
                     u"Error allocating random string");
}

// With no argument the whole key buffer is filled with random bytes; otherwise the argument's
// characters become the key by the narrow rule. Every failure after JsSetPrivate can simply
// return, since the finalizer cleans up.
bool Crypto_Key(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JsHostClassRegister(&kCryptoKeyClass);
  // Rooted because the steps below can trigger a collection, which would otherwise finalize the
  // new object while it is being filled.
  JS::RootedObject obj(cx, JS_NewObject(cx, &kCryptoKeyClass));
  if (!obj) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, u"Error allocating CryptoKey object");
  }
  auto* block = static_cast<CryptoKeyInternals*>(MemoryAlloc(ProcessHeap(), HeapZeroMemory, sizeof(CryptoKeyInternals)));
  if (!block) return JsFail(cx, ErrorOutOfMemory, u"Error allocating private CryptoKey internals");
  // Constructs the object in the raw heap memory. No destructor call matches it: the finalizer
  // wipes the key and returns the memory to the heap.
  new (block) CryptoKeyInternals();
  // CryptoKeyGetStream gets this same block back as its untyped argument, which is how a key can
  // serve as a stream.
  block->getStream = CryptoKeyGetStream;
  // Owned by the object from here on: its finalizer wipes and frees it.
  JsSetPrivate(obj, block);
  if (args.length() == 0) {
    ResultCode rc = CryptoRandom(block->key, sizeof block->key);
    if (Failed(rc)) return JsFail(cx, rc, u"Error generating random key data");
    block->keyLength = sizeof block->key;
  } else {
    SecretBytes text;
    if (!NarrowBytes(cx, args[0], &text.bytes))
      return JsFail(cx, ErrorInvalidArgument, u"Error converting argument to key data");
    // Longer text is cut to the buffer and the rest is ignored; empty text gives a key of length
    // 0.
    size_t n = text.bytes.size() < sizeof block->key ? text.bytes.size() : sizeof block->key;
    if (n) std::memcpy(block->key, text.bytes.data(), n);
    block->keyLength = static_cast<uint32_t>(n);
  }
  args.rval().setObject(*obj);
  return true;
}

// ---- Crypto.Sign and Crypto.Verify ----------------------------------------

struct DigestContextHolder {
  // May be null when memory runs out, so both users test it before the first call; EVP_MD_CTX_free
  // accepts null.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContextHolder() { EVP_MD_CTX_free(ctx); }
};

// Signs the data's low bytes with SHA-1 and the certificate's private key, and returns the raw
// signature. A certificate loaded without its private key can verify but not sign.
bool Crypto_Sign(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.length() < 2) return JsFail(cx, ErrorInvalidArgument, u"Error certificate and signing data must be passed");
  CryptoCertificate* certificate = X509CertificateFromValue(args[0]);
  if (!certificate)
    return JsFail(cx, ErrorInvalidArgument, u"Error first argument must be a certificate loaded via Crypto.X509");
  std::string data;
  if (!NarrowBytes(cx, args[1], &data))
    return JsFail(cx, ErrorInvalidArgument, u"Error retrieving signing data as string");
  if (!certificate->privateKey) return JsFail(cx, ErrorUnexpected, u"Error signing message");
  DigestContextHolder holder;
  if (!holder.ctx) return JsFail(cx, ErrorUnexpected, u"Error creating signing context");
  // Sized by the key: a fixed buffer would overflow with a large RSA key.
  int keySize = EVP_PKEY_get_size(certificate->privateKey);
  // The key's size is an upper bound. EVP_DigestSign takes it as the room available and replaces
  // it with the bytes written, which for an elliptic curve key can be fewer; only those are
  // returned.
  size_t length = keySize > 0 ? static_cast<size_t>(keySize) : 0;
  std::unique_ptr<uint8_t[]> signature(new (std::nothrow) uint8_t[length ? length : 1]);
  if (!signature || length == 0 ||
      EVP_DigestSignInit(holder.ctx, nullptr, EVP_sha1(), nullptr, certificate->privateKey) != 1 ||
      EVP_DigestSign(holder.ctx, signature.get(), &length, Data(data), data.size()) != 1) {
    // Empties this thread's OpenSSL error queue, so that leftovers are not taken for the cause of
    // a later, unrelated failure.
    ERR_clear_error();
    return JsFail(cx, ErrorUnexpected, u"Error signing message");
  }
  return ReturnBytes(cx, args, signature.get(), length, ErrorUnexpected, u"Error signing message");
}

// A signature that does not match is an ordinary false; an exception means that the arguments were
// unusable or that the check could not be carried out.
bool Crypto_Verify(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.length() < 3)
    return JsFail(cx, ErrorInvalidArgument, u"Error certificate, signing data and signature must be passed");
  CryptoCertificate* certificate = X509CertificateFromValue(args[0]);
  if (!certificate)
    return JsFail(cx, ErrorInvalidArgument, u"Error first argument must be a certificate loaded via Crypto.X509");
  std::string data;
  if (!NarrowBytes(cx, args[1], &data))
    return JsFail(cx, ErrorInvalidArgument, u"Error retrieving verification data as string");
  std::string signature;
  if (!NarrowBytes(cx, args[2], &signature))
    return JsFail(cx, ErrorInvalidArgument, u"Error retrieving signature data as string");
  // The certificate's public key is preferred, with the private key object, which carries the
  // public part as well, used when there is no certificate. Either pointer is borrowed and must
  // not be freed here.
  EVP_PKEY* key = certificate->certificate ? X509_get0_pubkey(certificate->certificate) : certificate->privateKey;
  if (!key) {
    ERR_clear_error();
    return JsFail(cx, ErrorUnexpected, u"Error verifying message");
  }
  DigestContextHolder holder;
  if (!holder.ctx) return JsFail(cx, ErrorUnexpected, u"Error creating verification context");
  // Starts as an error, so a failed EVP_DigestVerifyInit takes the same way out as a failed
  // verification call: 1 is a match, 0 a mismatch, negative an error.
  int result = -1;
  if (EVP_DigestVerifyInit(holder.ctx, nullptr, EVP_sha1(), nullptr, key) == 1)
    result = EVP_DigestVerify(holder.ctx, Data(signature), signature.size(), Data(data), data.size());
  // Needed even without an exception, as a plain mismatch can leave entries in the queue.
  ERR_clear_error();
  if (result < 0) return JsFail(cx, ErrorUnexpected, u"Error verifying message");
  args.rval().setBoolean(result == 1);
  return true;
}

const JSFunctionSpec kCryptoFunctions[] = {
    JS_FN("Hash", Crypto_Hash, 2, 0),
    JS_FN("Encrypt", Crypto_Encrypt, 3, 0),
    JS_FN("Decrypt", Crypto_Decrypt, 3, 0),
    JS_FN("EncryptAndSign", Crypto_EncryptAndSign, 4, 0),
    JS_FN("DecryptAndVerify", Crypto_DecryptAndVerify, 4, 0),
    JS_FN("Random", Crypto_Random, 1, 0),
    JS_FN("Key", Crypto_Key, 1, 0),
    JS_FN("Sign", Crypto_Sign, 1, 0),
    JS_FN("Verify", Crypto_Verify, 1, 0),
    JS_FS_END,
};

// ---- metadata objects -----------------------------------------------------

// toString and valueOf of a metadata object: its name.
bool Metadata_Name(JSContext* cx, unsigned argc, JS::Value* vp) {
  // Scripts can call these functions with any this value, so its class is checked first; slot 1 of
  // some other object could hold anything or not exist.
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (!args.thisv().isObject() || JS::GetClass(&args.thisv().toObject()) != &kMetadataClass)
    return JsFail(cx, ErrorInvalidArgument, u"Error method called on an object that is not a {0}", "s",
                  kMetadataClass.name);
  args.rval().set(JS::GetReservedSlot(&args.thisv().toObject(), kMetadataNameSlot));
  return true;
}

// Defining both makes String(Crypto.AES) and string concatenation give the name.
const JSFunctionSpec kMetadataFunctions[] = {
    JS_FN("toString", Metadata_Name, 0, 0),
    JS_FN("valueOf", Metadata_Name, 0, 0),
    JS_FS_END,
};

// Returns null with the engine's exception pending, which RegisterFailure later clears. The object
// is rooted because creating the string can trigger a collection.
JSObject* NewMetadata(JSContext* cx, const char* name) {
  JS::RootedObject obj(cx, JS_NewObject(cx, &kMetadataClass));
  if (!obj) return nullptr;
  JSString* str = JS_NewStringCopyZ(cx, name);
  if (!str) return nullptr;
  JS::SetReservedSlot(obj, kMetadataNameSlot, JS::StringValue(str));
  if (!JS_DefineFunctions(cx, obj, kMetadataFunctions)) return nullptr;
  return obj;
}

// Makes an object such as Crypto.SHA256 with its HashSize in bytes; both the property and the size
// are fixed against change by scripts.
bool DefineHashMetadata(JSContext* cx, JS::HandleObject crypto, const char* name, int32_t size) {
  JS::RootedObject obj(cx, NewMetadata(cx, name));
  return obj && JsDefineInt(cx, obj, "HashSize", size, JsPropReadOnlyPermanent) &&
         JS_DefineProperty(cx, crypto, name, obj, JsPropReadOnlyPermanent);
}

// Builds the object with its KeySizes array and BlockSize from the core's table. For RC4 the block
// size is 1, as the core lists it.
bool DefineCipherMetadata(JSContext* cx, JS::HandleObject crypto, const char* name, const CryptoMethod& method) {
  JS::RootedObject obj(cx, NewMetadata(cx, name));
  if (!obj) return false;
  JS::RootedObject sizes(cx, JS::NewArrayObject(cx, method.keySizeCount));
  if (!sizes) return false;
  for (uint32_t i = 0; i < method.keySizeCount; i++) {
    if (!JS_DefineElement(cx, sizes, i, method.keySizes[i], JSPROP_ENUMERATE)) return false;
  }
  // A read-only KeySizes property protects only the reference; freezing keeps scripts from
  // changing the array's elements too.
  if (!JS_FreezeObject(cx, sizes)) return false;
  JS::RootedValue value(cx, JS::ObjectValue(*obj));
  JS::RootedValue sizesValue(cx, JS::ObjectValue(*sizes));
  return JsDefineValue(cx, obj, "KeySizes", sizesValue, JsPropReadOnlyPermanent) &&
         JsDefineInt(cx, obj, "BlockSize", static_cast<int32_t>(method.blockSize), JsPropReadOnlyPermanent) &&
         JS_SetProperty(cx, crypto, name, value);
}

// Logs the failure and clears the pending exception, so the caller learns of it through the
// returned code alone.
ResultCode RegisterFailure(JSContext* cx, ResultCode rc, const char16_t* message) {
  JS_ClearPendingException(cx);
  LogWrite(LogError, rc, __FILE__, __LINE__, "JavascriptCryptoRegister", message, "");
  return rc;
}

}  // namespace

// Makes the stream on first use and keeps it in the block, so later calls return the same one. The
// block remains the owner and closes it in the finalizer; callers must not close it.
ResultCode CryptoKeyGetStream(JSContext*, void* block, Stream** stream) {
  auto* key = static_cast<CryptoKeyInternals*>(block);
  if (!key->stream) {
    // The length is taken now, which works because Crypto_Key sets keyLength before a script can
    // reach the object.
    ResultCode rc = MemoryStreamCreateFixed(ProcessHeap(), key->key, key->keyLength, &key->stream);
    if (Failed(rc)) {
      // Reset so that a later call tries again and the finalizer does not close a stream that was
      // never made.
      key->stream = nullptr;
      return rc;
    }
  }
  *stream = key->stream;
  return ResultOk;
}

// Sets everything up in order and stops at the first failure, leaving what was already defined on
// the global object in place. The classes are registered before any object of them is created.
ResultCode JavascriptCryptoRegister(JSContext* cx, JS::HandleObject global) {
  JsHostClassRegister(&kBase64Class);
  JsHostClassRegister(&kCryptoClass);
  JsHostClassRegister(&kCryptoKeyClass);
  JsHostClassRegister(&kMetadataClass);

  JS::RootedObject base64(cx, JsDefineObject(cx, global, "Base64", &kBase64Class, 0));
  if (!base64) return RegisterFailure(cx, ErrorFailure, u"Error initializing Base64 Class");
  if (!JS_DefineFunctions(cx, base64, kBase64Functions))
    return RegisterFailure(cx, ErrorFailure, u"Error initializing Base64 Class - Static Functions");
  JS::RootedObject crypto(cx, JsDefineObject(cx, global, "Crypto", &kCryptoClass, 0));
  if (!crypto) return RegisterFailure(cx, ErrorFailure, u"Error initializing Crypto Class");
  if (!JS_DefineFunctions(cx, crypto, kCryptoFunctions))
    return RegisterFailure(cx, ErrorFailure, u"Error initializing Crypto Class - Static Functions");

  // The sizes are written out here and must agree with the core's digest table. Crypto.Hash also
  // takes the names "SHA", "SHA224" and "SHA384", which get no object.
  static const struct {
    const char* name;
    int32_t size;
    const char16_t* message;
  } hashes[] = {
      {"MD5", 16, u"Error initializing MD5 metadata"},
      {"SHA1", 20, u"Error initializing SHA1 metadata"},
      {"SHA256", 32, u"Error initializing SHA256 metadata"},
      {"SHA512", 64, u"Error initializing SHA512 metadata"},
  };
  for (const auto& h : hashes) {
    if (!DefineHashMetadata(cx, crypto, h.name, h.size)) return RegisterFailure(cx, ErrorFailure, h.message);
  }
  static const struct {
    const char* name;
    CryptoCipherId id;
    const char16_t* message;
  } ciphers[] = {
      {"BLOWFISH", CryptoCipherBlowfish, u"Error initializing BLOWFISH metadata"},
      {"RC2", CryptoCipherRc2, u"Error initializing RC2 metadata"},
      {"RC4", CryptoCipherRc4, u"Error initializing RC4 metadata"},
      {"AES", CryptoCipherAes, u"Error initializing AES metadata"},
      {"DES", CryptoCipherDes, u"Error initializing DES metadata"},
      {"3DES", CryptoCipher3Des, u"Error initializing 3DES metadata"},
      // Only a name for scripts: the cipher members take "3DES".
      {"TripleDES", CryptoCipher3Des, u"Error initializing 3DES metadata"},
  };
  // Each entry builds an object of its own, so 3DES and TripleDES are two objects with equal sizes
  // and different names. The lookup by id needs CryptoMethods to stay in enum order.
  for (const auto& c : ciphers) {
    if (!DefineCipherMetadata(cx, crypto, c.name, CryptoMethods[c.id]))
      return RegisterFailure(cx, ErrorFailure, c.message);
  }

  ResultCode rc = CryptoDefineX509Object(cx, global);
  if (Failed(rc)) return RegisterFailure(cx, rc, u"Error initializing X509 object");
  return ResultOk;
}
