// The crypto classes in-process: what only native callers reach (wrapping a
// certificate the network clients receive, the key object as a stream
// provider) and the lazy definition of the library.
#include <js/CompilationAndEvaluation.h>
#include <js/SourceText.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "host/enginefixture.h"
#include "library/jscrypto.h"
#include "library/jsx509.h"

using namespace enginetest;

namespace {

::testing::Environment* const engineEnvironment = ::testing::AddGlobalTestEnvironment(new EngineEnvironment(64));

class CryptoTest : public ScriptGlobalTest {
 protected:
  void TearDown() override {
    JS_ClearPendingException(cx);
    ScriptGlobalTest::TearDown();
  }
  bool Eval(const char* source, JS::MutableHandleValue v) {
    return Run(source, v);
  }
  std::string EvalString(const char* source) {
    JS::RootedValue v(cx);
    EXPECT_TRUE(Eval(source, &v)) << source;
    std::u16string text;
    EXPECT_TRUE(JsValueToU16(cx, v, &text));
    return JsUtf16ToUtf8(text.data(), text.size());
  }
  bool Defined(const char* name) {
    bool has = false;
    EXPECT_TRUE(JS_AlreadyHasOwnProperty(cx, *global, name, &has));
    return has;
  }
};

// A small self-signed certificate made here, as a peer would present one.
X509* MakeCertificate(EVP_PKEY** key) {
  *key = EVP_RSA_gen(1024);
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 77);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, *key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("peer.test"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_sign(x, *key, EVP_sha256());
  return x;
}

}  // namespace

TEST_F(CryptoTest, LibraryIsDefinedOnlyWhenNamed) {
  EXPECT_FALSE(Defined("Crypto"));
  EXPECT_FALSE(Defined("X509"));
  EXPECT_EQ(EvalString("typeof Base64"), "object");
  // One name defines the whole library.
  EXPECT_TRUE(Defined("Crypto"));
  EXPECT_TRUE(Defined("X509"));
  EXPECT_EQ(EvalString("typeof X509.Open + typeof Crypto.Hash"), "functionfunction");
}

TEST_F(CryptoTest, CertificateFromNativeIsACopyWithoutKey) {
  EVP_PKEY* key = nullptr;
  X509* native = MakeCertificate(&key);
  ASSERT_TRUE(native);
  ASSERT_EQ(EvalString("typeof Crypto"), "object");
  JS::RootedObject obj(cx);
  ASSERT_EQ(X509CertificateCreate(cx, native, &obj), ResultOk);
  JS::RootedValue value(cx, JS::ObjectValue(*obj));
  CryptoCertificate* certificate = X509CertificateFromValue(value);
  ASSERT_TRUE(certificate);
  EXPECT_NE(certificate->certificate, native);  // a copy: the caller keeps its own
  EXPECT_EQ(certificate->privateKey, nullptr);
  X509_free(native);  // the object's copy outlives the original

  ASSERT_TRUE(JS_DefineProperty(cx, *global, "peer", value, 0));
  EXPECT_EQ(EvalString("peer.Subject + ' ' + peer.Issuer + ' ' + peer.Serial + ' ' + peer.Version"),
            "/CN=peer.test /CN=peer.test 77 2");
  EXPECT_EQ(EvalString("(peer.NotAfter - peer.NotBefore) / 1000"), "3600");
  // Without its key it cannot sign; Verify still has the public key.
  EXPECT_EQ(EvalString("try { Crypto.Sign(peer, 'x'); 'signed' } catch (e) { e.message }"), "Error signing message");
  EXPECT_EQ(EvalString("Crypto.Verify(peer, 'x', 'not a signature')"), "false");
  EVP_PKEY_free(key);

  JS::RootedValue plain(cx);
  ASSERT_TRUE(Eval("({})", &plain));
  EXPECT_EQ(X509CertificateFromValue(plain), nullptr);
}

TEST_F(CryptoTest, KeyObjectIsAStreamProviderOverItsBytes) {
  JS::RootedValue key(cx);
  ASSERT_TRUE(Eval("Crypto.Key('abc\\u0101')", &key));
  ASSERT_TRUE(JsIsStreamProvider(key));
  Stream* stream = nullptr;
  ASSERT_EQ(JsStreamFromValue(cx, key, &stream), ResultOk);
  char buffer[16] = {};
  uint32_t got = 0;
  ASSERT_GE(StreamRead(stream, buffer, sizeof buffer, &got), 0);
  // The narrow rule: the low 8 bits of each character.
  EXPECT_EQ(std::string(buffer, got), std::string("abc\x01", 4));
  Stream* again = nullptr;
  ASSERT_EQ(JsStreamFromValue(cx, key, &again), ResultOk);
  EXPECT_EQ(again, stream);  // made once, kept by the key object

  // Key objects collected with their streams leave nothing behind.
  key.setUndefined();
  JS_GC(cx);
}

TEST_F(CryptoTest, ScriptCiphersLeaveTheDefaultContextAlone) {
  EXPECT_EQ(EvalString("Crypto.Decrypt('BLOWFISH', 'k', null, Crypto.Encrypt('BLOWFISH', 'k', null, 'data'))"), "data");
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
  EXPECT_EQ(cipher, nullptr);
  EVP_CIPHER_free(cipher);
}
