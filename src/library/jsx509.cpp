/*
 * Gives scripts an X509 object that loads a certificate and private key from PEM text or makes a
 * new pair, and lets native code turn an OpenSSL certificate into a script object and back. Open,
 * Create and X509CertificateCreate all end in CertificateObjectCreate, which ties the OpenSSL
 * objects to a block that the script object's finalizer frees. The result code of that call
 * settles ownership: after ErrorOutOfMemory the caller must still free what it passed, after
 * ErrorFailure the object already has it. The property getters go through ThisCertificate and read
 * the OpenSSL structure at each access, so nothing is cached.
 */
#include "library/jsx509.h"

#include <js/Date.h>
#include <js/Object.h>
#include <js/PropertySpec.h>
#include <js/Wrapper.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <ctime>
#include <new>
#include <string>

#include "base/heap.h"
#include "base/log.h"
#include "base/moniker.h"
#include "base/streams/filestream.h"
#include "base/streams/memorystream.h"
#include "buildconfig.h"
#include "host/processrequest.h"

namespace {

// Size of the buffer for a name in text form, terminator included. A name that does not fit is cut
// short without an error.
constexpr int kSubjectCapacity = 1024;
// 365 * 86400 = 31536000.
constexpr long kValiditySeconds = 31536000;  // 365 days

void CertificateFinalize(JS::GCContext*, JSObject* obj);

// The finalizer has to sit in the seventh position, since JSClassOps is filled by order and not by
// name.
const JSClassOps kCertificateOps = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, CertificateFinalize, nullptr, nullptr, nullptr};
// Foreground finalization keeps CertificateFinalize, and so the OpenSSL and heap frees, off the
// collector's background thread.
const JSClass kCertificateClass = {"X509Certificate", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE,
                                   &kCertificateOps};
const JSClass kX509Class = {"X509", JSCLASS_HAS_RESERVED_SLOTS(1)};

// Either member may be null, as after a PEM text with no key; the OpenSSL free functions ignore
// null. The block goes back to the process heap it was allocated from in CertificateObjectCreate.
void CertificateFree(CryptoCertificate* block) {
  if (!block) return;
  X509_free(block->certificate);
  EVP_PKEY_free(block->privateKey);
  MemoryFree(ProcessHeap(), 0, block);
}

void CertificateFinalize(JS::GCContext*, JSObject* obj) {
  CertificateFree(JsGetPrivateAs<CryptoCertificate>(obj, &kCertificateClass));
}

// ---- properties -----------------------------------------------------------

// The certificate behind a getter's `this`: false with an error raised for a
// foreign object; true with null when the object holds no certificate.
bool ThisCertificate(JSContext* cx, const JS::CallArgs& args, X509** certificate) {
  *certificate = nullptr;
  // The class must match exactly, so a cross-compartment wrapper around a certificate is refused
  // here, whereas X509CertificateFromValue unwraps first.
  if (!args.thisv().isObject() || JS::GetClass(&args.thisv().toObject()) != &kCertificateClass)
    return JsFail(cx, ErrorInvalidArgument, u"Requesting Subject from non X509 Certificate object");
  auto* block = JsGetPrivateAs<CryptoCertificate>(&args.thisv().toObject(), &kCertificateClass);
  // A missing block is an error, but a block whose certificate is null is not: the getters then
  // answer undefined.
  if (!block) return JsFail(cx, ErrorUnexpected, u"Certificate object has no loaded certificate");
  *certificate = block->certificate;
  return true;
}

// Shared by Subject and Issuer. The text has OpenSSL's one-line form, such as /C=XX/CN=example,
// where bytes outside printable ASCII are written as \x escapes, so the UTF-8 conversion gets
// plain ASCII.
bool NameValue(JSContext* cx, const JS::CallArgs& args, X509_NAME* name) {
  char text[kSubjectCapacity];
  if (!X509_NAME_oneline(name, text, sizeof text)) {
    // OpenSSL's error queue belongs to the thread and outlives this call; an entry left there
    // could be taken for the failure of a later, unrelated operation.
    ERR_clear_error();
    return JsFail(cx, ErrorOutOfMemory, u"Error allocating X509 Subject Name");
  }
  JSString* str = JsNewStringUtf8(cx, text);
  if (!str) {
    // The engine's own exception is dropped so that the one raised by JsFail takes its place.
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorOutOfMemory, u"Error allocating X509 Subject Name");
  }
  args.rval().setString(str);
  return true;
}

bool Certificate_GetSubject(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  X509* certificate;
  if (!ThisCertificate(cx, args, &certificate)) return false;
  if (!certificate) return args.rval().setUndefined(), true;
  return NameValue(cx, args, X509_get_subject_name(certificate));
}

bool Certificate_GetIssuer(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  X509* certificate;
  if (!ThisCertificate(cx, args, &certificate)) return false;
  if (!certificate) return args.rval().setUndefined(), true;
  return NameValue(cx, args, X509_get_issuer_name(certificate));
}

bool Certificate_GetVersion(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  X509* certificate;
  if (!ThisCertificate(cx, args, &certificate)) return false;
  if (!certificate) return args.rval().setUndefined(), true;
  // The encoded version counts from zero, so an X.509 v3 certificate reads as 2.
  args.rval().setInt32(static_cast<int32_t>(X509_get_version(certificate)));
  return true;
}

bool Certificate_GetSerial(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  X509* certificate;
  if (!ThisCertificate(cx, args, &certificate)) return false;
  if (!certificate) return args.rval().setUndefined(), true;
  int64_t serial = 0;
  // Serial numbers may be far wider than a script int32. One beyond 64 bits fails the conversion,
  // and one such as 4294967296 converts but exceeds INT32_MAX; both are reported as -1.
  if (!ASN1_INTEGER_get_int64(&serial, X509_get0_serialNumber(certificate)) || serial < INT32_MIN ||
      serial > INT32_MAX) {
    ERR_clear_error();
    serial = -1;
  }
  args.rval().setInt32(static_cast<int32_t>(serial));
  return true;
}

bool Certificate_GetSignature(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  X509* certificate;
  if (!ThisCertificate(cx, args, &certificate)) return false;
  if (!certificate) return args.rval().setUndefined(), true;
  const ASN1_BIT_STRING* signature = nullptr;
  // The bit string is borrowed from the certificate and must not be freed. The algorithm is not
  // wanted, hence the null.
  X509_get0_signature(&signature, nullptr, certificate);
  const unsigned char* bytes = signature ? ASN1_STRING_get0_data(signature) : nullptr;
  int length = signature ? ASN1_STRING_length(signature) : 0;
  // An unsigned certificate, such as one from X509_Create, may have no signature bytes; a valid
  // pointer with length 0 then yields an empty string.
  JSString* str = JsNewByteString(cx, bytes ? bytes : reinterpret_cast<const unsigned char*>(""),
                                  length > 0 ? static_cast<size_t>(length) : 0);
  if (!str) return false;
  args.rval().setString(str);
  return true;
}

// A validity time as a Date. ASN1_TIME_to_tm reads UTCTime by the two-digit
// rule (below 50 is 20YY, else 19YY) and GeneralizedTime by its four-digit
// year; a time it cannot read gives undefined.
bool TimeValue(JSContext* cx, const JS::CallArgs& args, const ASN1_TIME* time) {
  struct tm parts {};
  // The null test must come first, because ASN1_TIME_to_tm answers a null time with the current
  // time instead of failing.
  if (!time || !ASN1_TIME_to_tm(time, &parts)) {
    ERR_clear_error();
    args.rval().setUndefined();
    return true;
  }
  // The parts are in UTC, so timegm is needed; mktime would shift them by the host's time zone.
  // For 700101000010Z the year is 1970, seconds is 10 and the Date holds 10000 ms.
  time_t seconds = timegm(&parts);
  JSObject* date = JS::NewDateObject(cx, JS::TimeClip(static_cast<double>(seconds) * 1000.0));
  if (!date) return false;
  args.rval().setObject(*date);
  return true;
}

bool Certificate_GetNotBefore(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  X509* certificate;
  if (!ThisCertificate(cx, args, &certificate)) return false;
  if (!certificate) return args.rval().setUndefined(), true;
  return TimeValue(cx, args, X509_get0_notBefore(certificate));
}

bool Certificate_GetNotAfter(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  X509* certificate;
  if (!ThisCertificate(cx, args, &certificate)) return false;
  if (!certificate) return args.rval().setUndefined(), true;
  return TimeValue(cx, args, X509_get0_notAfter(certificate));
}

// The getters are own properties of each certificate object: visible to enumeration, but not
// deletable or redefinable. With no setters, assignment cannot change them.
constexpr unsigned kPropertyAttrs = JSPROP_ENUMERATE | JSPROP_PERMANENT;
const JSPropertySpec kCertificateProperties[] = {
    JS_PSG("Subject", Certificate_GetSubject, kPropertyAttrs),
    JS_PSG("Issuer", Certificate_GetIssuer, kPropertyAttrs),
    JS_PSG("Version", Certificate_GetVersion, kPropertyAttrs),
    JS_PSG("Serial", Certificate_GetSerial, kPropertyAttrs),
    JS_PSG("Signature", Certificate_GetSignature, kPropertyAttrs),
    JS_PSG("NotBefore", Certificate_GetNotBefore, kPropertyAttrs),
    JS_PSG("NotAfter", Certificate_GetNotAfter, kPropertyAttrs),
    JS_PS_END,
};

// A new X509Certificate that takes certificate and key (either may be null);
// on failure nothing is taken.
ResultCode CertificateObjectCreate(JSContext* cx, X509* certificate, EVP_PKEY* key, JS::MutableHandleObject result,
                                   const char16_t** message) {
  JsHostClassRegister(&kCertificateClass);
  // The block is allocated before the object, so a failure here leaves no certificate object
  // without a block.
  auto* block = static_cast<CryptoCertificate*>(MemoryAlloc(ProcessHeap(), HeapZeroMemory, sizeof(CryptoCertificate)));
  if (!block) {
    *message = u"Error allocating Crypto Certificate structure";
    return ErrorOutOfMemory;
  }
  new (block) CryptoCertificate();
  JS::RootedObject obj(cx, JS_NewObject(cx, &kCertificateClass));
  if (!obj) {
    // Just the block is released; certificate and key stay with the caller, which ErrorOutOfMemory
    // tells it.
    MemoryFree(ProcessHeap(), 0, block);
    *message = u"Error allocating Crypto Certificate structure";
    return ErrorOutOfMemory;
  }
  // From here the object's finalizer is responsible for both. A caller that frees them after this
  // point would cause a double free when the object is collected.
  block->certificate = certificate;
  block->privateKey = key;
  JsSetPrivate(obj, block);
  if (!JS_DefineProperties(cx, obj, kCertificateProperties)) {
    // The object owns both now; leave them to its finalizer but hand out nothing.
    *message = u"Error defining Certificate properties";
    return ErrorFailure;
  }
  result.set(obj);
  return ResultOk;
}

// ---- X509.Open ------------------------------------------------------------

// An encrypted key is never asked for: a worker has no one at a terminal, and
// OpenSSL's own prompt would hold it there. Such a key stays unloaded.
int NoPassphrase(char*, int, int, void*) { return 0; }

// Certificate and key from PEM bytes; either may come out null.
void ReadPem(const uint8_t* bytes, size_t length, X509** certificate, EVP_PKEY** key) {
  *certificate = nullptr;
  *key = nullptr;
  // BIO_new_mem_buf takes an int length, so a larger input is treated like an empty one and both
  // results stay null.
  if (length == 0 || length > INT32_MAX) return;
  BIO* bio = BIO_new_mem_buf(bytes, static_cast<int>(length));
  if (!bio) return;
  *certificate = PEM_read_bio_X509(bio, nullptr, NoPassphrase, nullptr);
  // Reading the certificate moved past it and whatever came before it. Rewinding lets the key be
  // found on either side of the certificate in the text.
  if (BIO_reset(bio) >= 0) *key = PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr);
  BIO_free(bio);
  // A missing or unreadable part is no error here, yet OpenSSL queues one for it, so the queue is
  // emptied whatever the outcome.
  ERR_clear_error();
}

// The PEM bytes of X509.Open's argument into memory (a stream of the object's).
bool OpenSource(JSContext* cx, JS::HandleValue source, StreamHolder* memory) {
  ResultCode rc = MemoryStreamCreate(ProcessHeap(), MemoryStreamDefaultStep, memory->out());
  if (Failed(rc))
    return JsFail(cx, rc, u"Error creating temporary memory stream to hold certificate data");
  Stream* input = nullptr;
  // Three outcomes: a failure is reported, ResultOk means the value supplied a stream, and any
  // other success code means it is to be read as a file path.
  rc = JsStreamFromValue(cx, source, &input);
  if (Failed(rc)) return JsFail(cx, rc, u"Error retrieving certificate input stream");
  if (rc == ResultOk) {
    rc = StreamCopy(input, memory->get(), UINT64_MAX);
    if (Failed(rc)) return JsFail(cx, rc, u"Error copying certificate data to certificate object");
    return true;
  }
  std::u16string path;
  // The conversion can fail with an exception of its own, which is cleared in favour of the error
  // raised here.
  if (!JsValueToU16(cx, source, &path)) {
    JS_ClearPendingException(cx);
    return JsFail(cx, ErrorInvalidArgument, u"Error converting argument to filename");
  }
  if (path.empty()) return JsFail(cx, ErrorInvalidArgument, u"Error converting argument to filename");
  Private* block = JavascriptCurrentPrivate(cx);
  Moniker* root = nullptr;
  Moniker* base = nullptr;
  if (!block) return JsFail(cx, ErrorUnexpected, u"Error retrieving app moniker");
  rc = block->getApplicationRoot(cx, block, &root);
  if (Failed(rc)) return JsFail(cx, rc, u"Error retrieving app moniker");
  rc = block->getScriptDirectory(cx, block, &base);
  if (Failed(rc)) return JsFail(cx, rc, u"Error retrieving script moniker");
  Moniker* file = nullptr;
  // The path is resolved with the script's directory as base and confined to the application root.
  // Leaving the root gives ErrorAccessDenied, which is told apart from a path that cannot be
  // turned into a moniker.
  rc = MonikerJailString(path.c_str(), static_cast<int32_t>(path.size()), ProcessHeap(), root, base, &file);
  if (rc == ErrorAccessDenied)
    return JsFail(cx, rc, u"Error accessing image file outside application root");
  if (Failed(rc)) return JsFail(cx, rc, u"Error creating file moniker from string");
  StreamHolder stream;
  rc = FileStreamCreate(file, stream.out());
  // Destroyed before the result is checked, so the moniker is released whether or not the file
  // opened.
  MonikerDestroy(file);
  if (Failed(rc)) return JsFail(cx, rc, u"Error opening certificate file");
  rc = StreamCopy(stream.get(), memory->get(), UINT64_MAX);
  if (Failed(rc)) return JsFail(cx, rc, u"Error copying certificate data to image object");
  return true;
}

bool X509_Open(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  if (args.length() < 1) return JsFail(cx, ErrorInvalidArgument, u"Error must specify PEM source data");
  StreamHolder memory;
  if (!OpenSource(cx, args[0], &memory)) return false;
  MemoryStream* m = MemoryStreamFrom(memory.get());
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  // The buffer is read directly from its start, so the stream's position after the copy does not
  // matter. Text holding neither a certificate nor a key still produces an object, whose
  // properties are undefined.
  ReadPem(m->buffer, m->size, &certificate, &key);
  JS::RootedObject obj(cx);
  const char16_t* message = nullptr;
  ResultCode rc = CertificateObjectCreate(cx, certificate, key, &obj, &message);
  if (Failed(rc)) {
    // This is the one failure in which the new object did not take the pair. After ErrorFailure
    // its finalizer frees them.
    if (rc == ErrorOutOfMemory) {
      X509_free(certificate);
      EVP_PKEY_free(key);
    }
    JS_ClearPendingException(cx);
    return JsFail(cx, rc, message);
  }
  args.rval().setObject(*obj);
  return true;
}

// ---- X509.Create ----------------------------------------------------------

bool X509_Create(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  EVP_PKEY* key = EVP_RSA_gen(2048);
  if (!key) {
    ERR_clear_error();
    return JsFail(cx, ErrorFailure, u"Error generating private key RSA bits");
  }
  X509* certificate = X509_new();
  // Version 2 is the encoded value for X.509 v3. Each step in the made chain runs only if those
  // before it succeeded, so a null certificate is never touched.
  bool made = certificate && X509_set_version(certificate, 2) &&
              ASN1_INTEGER_set(X509_get_serialNumber(certificate), 0);
  // One clock reading for both ends, so the certificate is valid for
  // exactly the stated seconds.
  time_t now = time(nullptr);
  // The arguments after the field are days and then seconds, so the start is now and the end is
  // now plus kValiditySeconds. X509_set_pubkey takes its own reference, which leaves key still to
  // be handed over or freed.
  made = made && X509_time_adj_ex(X509_getm_notBefore(certificate), 0, 0, &now) &&
         X509_time_adj_ex(X509_getm_notAfter(certificate), 0, kValiditySeconds, &now) &&
         X509_set_pubkey(certificate, key);
  // This is the certificate's own name structure, so adding entries edits the certificate in place
  // and nothing has to be set back or freed.
  X509_NAME* name = made ? X509_get_subject_name(certificate) : nullptr;
  // A length of -1 has OpenSSL measure the string, a position of -1 appends, and the final 0
  // starts a new name component, so C comes before CN.
  made = made && name &&
         X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(ZORVO_CERT_COUNTRY), -1, -1, 0) &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(ZORVO_CERT_COMMON_NAME), -1, -1, 0);
  if (!made) {
    ERR_clear_error();
    // No script object has the pair yet, so both are freed here; certificate may be null if
    // X509_new failed.
    X509_free(certificate);
    EVP_PKEY_free(key);
    return JsFail(cx, ErrorFailure, u"Error creating certificate");
  }
  JS::RootedObject obj(cx);
  const char16_t* message = nullptr;
  ResultCode rc = CertificateObjectCreate(cx, certificate, key, &obj, &message);
  if (Failed(rc)) {
    if (rc == ErrorOutOfMemory) {
      X509_free(certificate);
      EVP_PKEY_free(key);
    }
    JS_ClearPendingException(cx);
    return JsFail(cx, rc, message);
  }
  args.rval().setObject(*obj);
  return true;
}

// Kept for scripts that call it; certificates are not signed here.
bool X509_Sign(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  return true;
}

// The numbers set each function's length property and are not enforced on calls, which is why
// X509_Open checks its argument count itself.
const JSFunctionSpec kX509Functions[] = {
    JS_FN("Open", X509_Open, 1, 0),
    JS_FN("Create", X509_Create, 3, 0),
    JS_FN("Sign", X509_Sign, 2, 0),
    JS_FS_END,
};

}  // namespace

ResultCode CryptoDefineX509Object(JSContext* cx, JS::HandleObject global) {
  JsHostClassRegister(&kX509Class);
  JsHostClassRegister(&kCertificateClass);
  JS::RootedObject x509(cx, JsDefineObject(cx, global, "X509", &kX509Class, JsPropReadOnlyPermanent));
  if (!x509) return ErrorOutOfMemory;
  // X509 is already on the global and permanent at this point, so a failure here leaves it there
  // without its full set of functions.
  if (!JS_DefineFunctions(cx, x509, kX509Functions)) return ErrorFailure;
  return ResultOk;
}

ResultCode X509CertificateCreate(JSContext* cx, X509* certificate, JS::MutableHandleObject result) {
  // The object gets its own copy, because its finalizer frees what it holds while the caller keeps
  // the original. A null certificate is accepted and gives an object whose properties are
  // undefined.
  X509* copy = certificate ? X509_dup(certificate) : nullptr;
  if (certificate && !copy) {
    ERR_clear_error();
    return ErrorOutOfMemory;
  }
  const char16_t* message = nullptr;
  ResultCode rc = CertificateObjectCreate(cx, copy, nullptr, result, &message);
  // The copy is freed just when the object did not take it; other failures leave it to the
  // finalizer and come out as ErrorUnexpected.
  if (rc == ErrorOutOfMemory) {
    X509_free(copy);
    return ErrorOutOfMemory;
  }
  return Failed(rc) ? ErrorUnexpected : ResultOk;
}

CryptoCertificate* X509CertificateFromValue(JS::HandleValue value) {
  if (!value.isObject()) return nullptr;
  // The value may be a wrapper from another compartment. Unwrapping gives null when the wrapper
  // does not permit access, and the caller then gets null as for a non-object.
  JSObject* obj = js::CheckedUnwrapStatic(&value.toObject());
  // The block still belongs to the object, so the caller must keep the object alive while using it
  // and must not free it.
  return obj ? JsGetPrivateAs<CryptoCertificate>(obj, &kCertificateClass) : nullptr;
}
