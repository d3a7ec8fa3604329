// The cipher core without the engine: SHA-0, HMAC against OpenSSL's own,
// key preparation, IV, padding, every cipher's round trip, the RC2
// effective key bits, and a default library context left without the
// legacy provider.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "library/cryptocore.h"
#include "library/sha0.h"

namespace {

// Results are compared as hex text so that a mismatch prints readably. Each byte gives two
// lowercase digits, high half first: 0x3f becomes "3f". Expected strings in the tests must
// therefore be lowercase, and n bytes always take 2n digits.
std::string Hex(const void* data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Reading through uint8_t keeps bytes of 0x80 and above from turning negative, which would spoil
  // both the shift and the index into digits.
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}
// Uses size() rather than a terminator, so zero bytes inside padded data or cipher text are shown
// too.
std::string Hex(const std::string& s) { return Hex(s.data(), s.size()); }

// The pointer is borrowed from the string. Passing U8(std::string("key")) straight into a call
// works because the temporary lives until the end of the full expression; storing the pointer
// would leave it dangling.
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Feeds the data in chunks of piece bytes, the last one cut to what remains: 56 bytes in pieces of
// 7 make 8 updates, in pieces of 64 just one. A piece of 0 would never advance the loop.
std::string Sha0Hex(const std::string& data, size_t piece) {
  Sha0Context context;
  Sha0Init(&context);
  for (size_t i = 0; i < data.size(); i += piece) Sha0Update(&context, data.data() + i, std::min(piece, data.size() - i));
  uint8_t digest[Sha0DigestSize];
  Sha0Final(&context, digest);
  return Hex(digest, sizeof digest);
}

// Returns null for a name the table lacks, so a misspelt name in a test arrives at the called
// function as a null method.
const CryptoMethod* Method(const char16_t* name) {
  return CryptoMethodFind(name, std::char_traits<char16_t>::length(name));
}

}  // namespace

// The 56-byte message matters as much as the long one: with its end marker byte and the 8-byte
// length it needs 65 bytes, so the padding spills into a second 64-byte block.
TEST(Sha0, PublishedVectorsWhateverTheUpdatePieces) {
  const std::string million(1000000, 'a');
  struct Case {
    std::string data;
    const char* digest;
  } cases[] = {
      {"abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
      {million, "3232affa48628a26653b5aaa44541fd90d690603"},
  };
  for (const Case& c : cases) {
    // Pieces of 1 and 7 leave partial blocks buffered between updates. With 7, nine pieces reach
    // byte 63 and the tenth straddles the block edge at 64. The last size hands over even the
    // longest message in one call.
    for (size_t piece : {size_t(1), size_t(7), size_t(64), size_t(1000000)}) {
      EXPECT_EQ(Sha0Hex(c.data, piece), c.digest) << c.data.size() << " bytes in pieces of " << piece;
    }
  }
}

TEST(CryptoHash, DigestsAndHmacsMatchOpenSsl) {
  // Keys around the block sizes (a key past the block is hashed first) and
  // data around the padding boundaries.
  std::vector<std::string> keys = {"", "k", std::string(64, 'q'), std::string(65, 'r'), std::string(129, 's')};
  // For the digests with 64-byte blocks, 55 bytes plus marker and length fill one block exactly
  // (55 + 1 + 8 = 64), while 56 bytes need another.
  std::vector<std::string> data = {"a", std::string(55, 'x'), std::string(56, 'y'), std::string(3000, 'z')};
  // The position here is the index into CryptoHashMethods, so the two tables must keep the same
  // order and this one must not be shorter. A null entry has no OpenSSL counterpart to compare
  // with and is skipped.
  const char* names[] = {"MD5", nullptr, "SHA1", "SHA224", "SHA256", "SHA384", "SHA512"};
  for (size_t m = 0; m < CryptoHashMethodCount; m++) {
    if (!names[m]) continue;
    const CryptoHashMethod* method = &CryptoHashMethods[m];
    const EVP_MD* md = EVP_get_digestbyname(names[m]);
    ASSERT_TRUE(md);
    for (const std::string& d : data) {
      uint8_t ours[CryptoHashCapacity], theirs[EVP_MAX_MD_SIZE];
      unsigned int size = 0;
      ASSERT_EQ(CryptoDigest(method, d.data(), d.size(), ours), ResultOk);
      ASSERT_TRUE(EVP_Digest(d.data(), d.size(), theirs, &size, md, nullptr));
      // Each side is printed at its own reported length, so a wrong method->size fails the
      // comparison as surely as wrong bytes.
      EXPECT_EQ(Hex(ours, method->size), Hex(theirs, size)) << names[m];
      // Keys of 64 and 65 bytes lie on either side of the 64-byte block; SHA384 and SHA512 have
      // 128-byte blocks, so for them only the 129-byte key is hashed first.
      for (const std::string& k : keys) {
        ASSERT_EQ(CryptoHmac(method, U8(k), k.size(), d.data(), d.size(), ours), ResultOk);
        size_t macSize = 0;
        ASSERT_TRUE(EVP_Q_mac(nullptr, "HMAC", nullptr, names[m], nullptr, k.data(), k.size(), U8(d), d.size(),
                              theirs, sizeof theirs, &macSize));
        EXPECT_EQ(Hex(ours, method->size), Hex(theirs, macSize)) << names[m] << " key " << k.size();
      }
    }
  }
}

// Lookup ignores case but wants the whole name: neither a prefix such as SHA2 nor a longer SHA256x
// is accepted.
TEST(CryptoHash, NamesAndIncrementalUse) {
  // Plain "sha" selects SHA-0, not SHA-1. Mapping it to SHA-1 would change every digest asked for
  // under that name.
  EXPECT_EQ(CryptoHashFind(u"sha", 3), &CryptoHashMethods[CryptoHashSha0]);
  EXPECT_EQ(CryptoHashFind(u"Sha256", 6), &CryptoHashMethods[CryptoHashSha256]);
  EXPECT_EQ(CryptoHashFind(u"SHA2", 4), nullptr);
  EXPECT_EQ(CryptoHashFind(u"SHA256x", 7), nullptr);
  EXPECT_EQ(CryptoHashFind(u"SHA256", 3), &CryptoHashMethods[CryptoHashSha0]);  // the length decides
  // The lookup for MACs accepts fewer names than the table holds: SHA224 has an entry, and "sha"
  // passes the plain lookup above, yet both are refused here.
  EXPECT_EQ(CryptoMacHashFind(u"SHA512", 6), &CryptoHashMethods[CryptoHashSha512]);
  EXPECT_EQ(CryptoMacHashFind(u"SHA224", 6), nullptr);
  EXPECT_EQ(CryptoMacHashFind(u"SHA", 3), nullptr);

  // An HMAC-SHA0 fed in pieces equals the one-shot form.
  const CryptoHashMethod* sha0 = &CryptoHashMethods[CryptoHashSha0];
  std::string data(1000, 'd');
  uint8_t whole[CryptoHashCapacity], pieces[CryptoHashCapacity];
  ASSERT_EQ(CryptoHmac(sha0, U8(std::string("key")), 3, data.data(), data.size(), whole), ResultOk);
  CryptoHashState* state = nullptr;
  ASSERT_EQ(CryptoHashBegin(sha0, U8(std::string("key")), 3, true, &state), ResultOk);
  // 1000 bytes make three pieces of 333 and a last one of a single byte, so none of the inner
  // boundaries falls on a 64-byte block edge.
  for (size_t i = 0; i < data.size(); i += 333) CryptoHashUpdate(state, data.data() + i, std::min<size_t>(333, data.size() - i));
  ASSERT_EQ(CryptoHashFinal(state, pieces), ResultOk);
  // A finished state refuses more data, but it still belongs to the caller and has to be released
  // with CryptoHashFree.
  EXPECT_EQ(CryptoHashUpdate(state, "x", 1), ErrorUnexpected);
  CryptoHashFree(state);
  EXPECT_EQ(Hex(whole, 20), Hex(pieces, 20));
}

// A requested length is rounded up to the next size the cipher takes and capped at its largest:
// for AES 20 gives 24 and 4096 gives 32. RC4 keeps the length as asked, while DES and 3DES have
// one fixed size.
TEST(CryptoKey, SizesOfRawKeys) {
  struct Case {
    const char16_t* method;
    size_t length;
    uint32_t size;
  } cases[] = {
      {u"BLOWFISH", 0, 16}, {u"BLOWFISH", 16, 16}, {u"BLOWFISH", 17, 32}, {u"BLOWFISH", 100, 128},
      {u"BLOWFISH", 4096, 128}, {u"RC2", 10, 16}, {u"RC2", 33, 64}, {u"RC2", 200, 64},
      {u"AES", 10, 16}, {u"AES", 20, 24}, {u"AES", 25, 32}, {u"AES", 4096, 32},
      {u"RC4", 5, 5}, {u"RC4", 4096, 4096}, {u"DES", 1, 8}, {u"3des", 100, 24},
  };
  for (const Case& c : cases) {
    uint32_t size = 0;
    ASSERT_EQ(CryptoKeySize(Method(c.method), c.length, &size), ResultOk);
    EXPECT_EQ(size, c.size);
  }
  uint32_t size = 0;
  // A null method is reported as an error, so the result of a failed name lookup can be passed on
  // without a crash.
  EXPECT_EQ(CryptoKeySize(nullptr, 16, &size), ErrorInvalidArgument);
  EXPECT_EQ(Method(u"TripleDES"), nullptr);

  // A 10-byte key for AES is a 128-bit key ending in six zeros, even when
  // the buffer holds more.
  uint8_t buffer[32];
  // The 0xaa filler shows where the key bytes come from: ten copied bytes give twenty 'a' digits,
  // and any byte taken beyond them would replace one of the expected zeros.
  memset(buffer, 0xaa, sizeof buffer);
  CryptoKeyMaterial key;
  ASSERT_EQ(CryptoKeyFromBytes(Method(u"AES"), buffer, 10, sizeof buffer, &key), ResultOk);
  EXPECT_EQ(Hex(key.bytes, key.length), "aaaaaaaaaaaaaaaaaaaa000000000000");
  // Past the end of a short buffer the key is zeros too.
  ASSERT_EQ(CryptoKeyFromBytes(Method(u"BLOWFISH"), buffer, 20, 20, &key), ResultOk);
  // Twenty bytes round up to a 32-byte Blowfish key. The last 12 bytes, 24 hex digits, must be
  // zeros although the array goes on with 0xaa, because only 20 bytes were declared available.
  EXPECT_EQ(key.length, 32u);
  EXPECT_EQ(Hex(key.bytes + 20, 12), std::string(24, '0'));
}

// Fixes which digest makes each cipher's key. DES keeps the first 8 bytes of MD5; 3DES needs 24
// bytes but SHA-1 gives 20, so four zero bytes follow. Any change here would leave data encrypted
// under a text key undecryptable with the same text.
TEST(CryptoKey, DerivedByUnsaltedDigests) {
  const std::string text = "secret";
  uint8_t md5[16], sha1[20], sha256[32];
  CryptoDigest(&CryptoHashMethods[CryptoHashMd5], text.data(), text.size(), md5);
  CryptoDigest(&CryptoHashMethods[CryptoHashSha1], text.data(), text.size(), sha1);
  CryptoDigest(&CryptoHashMethods[CryptoHashSha256], text.data(), text.size(), sha256);
  struct Case {
    const char16_t* method;
    std::string expected;
  } cases[] = {
      {u"BLOWFISH", Hex(md5, 16)}, {u"RC2", Hex(md5, 16)},       {u"RC4", Hex(md5, 16)},
      {u"DES", Hex(md5, 8)},       {u"AES", Hex(sha256, 32)},    {u"3DES", Hex(sha1, 20) + "00000000"},
  };
  for (const Case& c : cases) {
    CryptoKeyMaterial key;
    ASSERT_EQ(CryptoKeyDerive(Method(c.method), U8(text), text.size(), &key), ResultOk);
    EXPECT_EQ(Hex(key.bytes, key.length), c.expected);
  }
  CryptoKeyMaterial key;
  // Empty text is refused instead of being hashed into a key that would look valid.
  EXPECT_EQ(CryptoKeyDerive(Method(u"AES"), U8(text), 0, &key), ErrorInvalidArgument);
}

TEST(CryptoIv, CutOrPaddedWithZeros) {
  uint8_t iv[CryptoIvCapacity];
  const std::string bytes = "0123456789abcdefXYZ";
  CryptoIvFill(Method(u"DES"), U8(bytes), bytes.size(), iv);
  // DES uses 8 bytes of IV, yet the following 8 are expected to be zero as well, so nothing
  // uninitialised stays in the buffer.
  EXPECT_EQ(Hex(iv, 16), Hex("01234567", 8) + std::string(16, '0'));
  CryptoIvFill(Method(u"AES"), U8(bytes), 3, iv);
  EXPECT_EQ(Hex(iv, 16), Hex("012", 3) + std::string(26, '0'));
  // Null with length 0 is a valid way to ask for a zero IV. As the buffer is reused, this also
  // shows that the "012" of the previous call is wiped.
  CryptoIvFill(Method(u"AES"), nullptr, 0, iv);
  EXPECT_EQ(Hex(iv, 16), std::string(32, '0'));
}

// With a block of 8, ZEROS adds nothing to data that already fills its blocks, while the counting
// modes then add a whole block, since unpadding always reads a count from the last byte.
TEST(CryptoPadding, EveryModeAroundTheBlock) {
  struct Case {
    CryptoPadding padding;
    size_t length;
    std::string tail;  // hex of the bytes added (ISO10126: only the last byte is known)
  } cases[] = {
      {CryptoPaddingZeros, 0, ""},        {CryptoPaddingZeros, 5, "000000"},
      {CryptoPaddingZeros, 8, ""},        {CryptoPaddingZeros, 9, "00000000000000"},
      {CryptoPaddingPkcs7, 5, "030303"},  {CryptoPaddingPkcs7, 8, "0808080808080808"},
      {CryptoPaddingPkcs7, 7, "01"},      {CryptoPaddingAnsiX923, 5, "000003"},
      {CryptoPaddingAnsiX923, 8, "0000000000000008"}, {CryptoPaddingIso10126, 5, "03"},
      {CryptoPaddingIso10126, 16, "08"},
  };
  for (const Case& c : cases) {
    std::string data(c.length, 'd'), padded;
    ASSERT_EQ(CryptoPad(c.padding, 8, U8(data), data.size(), &padded), ResultOk);
    ASSERT_EQ(padded.size() % 8, 0u);
    ASSERT_EQ(padded.compare(0, data.size(), data), 0);
    std::string added = Hex(padded.substr(data.size()));
    // The filler bytes of ISO10126 are not predictable, so only the amount is checked, 6 digits
    // for three bytes or 16 for a full block, before all but the final count byte is dropped.
    if (c.padding == CryptoPaddingIso10126) {
      EXPECT_EQ(added.size(), c.padding == CryptoPaddingIso10126 && c.length % 8 == 0 ? 16u : 6u);
      added = added.substr(added.size() - 2);
    }
    EXPECT_EQ(added, c.tail) << c.padding << " " << c.length;
    // And back.
    ASSERT_EQ(CryptoUnpad(c.padding, 8, &padded), ResultOk);
    // The ZEROS cases come back intact only because the data is all 'd' and has no trailing zeros
    // of its own.
    EXPECT_EQ(padded, data);
  }
  CryptoPadding padding;
  EXPECT_EQ(CryptoPaddingFind(u"zero", 4, &padding), ResultOk);
  EXPECT_EQ(padding, CryptoPaddingZeros);
  EXPECT_EQ(CryptoPaddingFind(u"pkcs7", 5, &padding), ResultOk);
  EXPECT_EQ(CryptoPaddingFind(u"PKCS5", 5, &padding), ErrorInvalidArgument);
}

TEST(CryptoPadding, UnpadKeepsStoredBehaviour) {
  // Only the last byte counts; a count past the length fails; ZEROS loses
  // the data's own trailing zeros, one block of them at most.
  std::string data = std::string("ab") + std::string(5, 'x') + '\x03';
  // The input is 8 bytes, "ab", five x and the count 3. Three bytes go, although the two x before
  // the count are not the 03 that PKCS7 would have written.
  ASSERT_EQ(CryptoUnpad(CryptoPaddingPkcs7, 8, &data), ResultOk);
  EXPECT_EQ(data, "abxxx");
  data = std::string("\x09", 1);
  EXPECT_EQ(CryptoUnpad(CryptoPaddingAnsiX923, 8, &data), ErrorFailure);
  // Of the 14 trailing zeros only 8, one block, are removed, which leaves "ab" and six zeros.
  data = std::string("ab") + std::string(14, '\0');
  ASSERT_EQ(CryptoUnpad(CryptoPaddingZeros, 8, &data), ResultOk);
  EXPECT_EQ(data, std::string("ab") + std::string(6, '\0'));
}

TEST(CryptoCipher, EveryMethodPaddingAndLengthRoundTrips) {
  const std::string text = "a text key";
  for (const CryptoMethod& method : CryptoMethods) {
    // Covers both sources of a key: the digest of a text, and 20 raw bytes that are fitted to the
    // cipher's size.
    for (bool derived : {true, false}) {
      CryptoKeyMaterial key;
      uint8_t raw[CryptoKeyCapacity] = {};
      memcpy(raw, "0123456789abcdefghijklmnopqrstuvwxyz", 36);
      if (derived) ASSERT_EQ(CryptoKeyDerive(&method, U8(text), text.size(), &key), ResultOk);
      else ASSERT_EQ(CryptoKeyFromBytes(&method, raw, 20, sizeof raw, &key), ResultOk);
      uint8_t iv[CryptoIvCapacity];
      CryptoIvFill(&method, U8(std::string("initialisation v")), 16, iv);
      for (CryptoPadding padding : {CryptoPaddingZeros, CryptoPaddingPkcs7, CryptoPaddingAnsiX923, CryptoPaddingIso10126}) {
        uint32_t b = method.blockSize;
        // For a block of 8 the lengths are 1, 7, 8, 9 and 5000. The condition keeps a block size
        // of 1 from producing length 0, which is tested separately below.
        for (size_t length : {size_t(1), size_t(b + 1 > 2 ? b - 1 : 1), size_t(b), size_t(b + 1), size_t(5000)}) {
          std::string data(length, 'p'), cipher, plain;
          ASSERT_EQ(CryptoEncrypt(&method, &key, iv, padding, U8(data), data.size(), &cipher), ResultOk)
              << method.name;
          // RC4 is a stream cipher and keeps the length. Otherwise, with b = 8, ZEROS turns 8 into
          // 8 and 9 into 16, while the other modes turn 8 into 16, always adding at least one
          // byte.
          size_t expected = method.id == CryptoCipherRc4 ? length
                            : padding == CryptoPaddingZeros ? (length + b - 1) / b * b
                                                            : (length / b + 1) * b;
          EXPECT_EQ(cipher.size(), expected) << method.name << " " << padding << " " << length;
          ASSERT_EQ(CryptoDecrypt(&method, &key, iv, padding, U8(cipher), cipher.size(), &plain), ResultOk);
          EXPECT_EQ(plain, data) << method.name << " " << padding << " " << length;
        }
      }
      // The output starts non-empty to prove that encrypting nothing clears it instead of leaving
      // old contents.
      std::string cipher = "x";
      EXPECT_EQ(CryptoEncrypt(&method, &key, iv, CryptoPaddingZeros, U8(text), 0, &cipher), ResultOk);
      EXPECT_TRUE(cipher.empty());
    }
  }
}

TEST(CryptoCipher, DecryptExtendsShortCipherText) {
  // Cipher text cut short is filled up with zero bytes to whole blocks, so
  // it decrypts (to something) instead of failing.
  const CryptoMethod* des = Method(u"DES");
  CryptoKeyMaterial key;
  ASSERT_EQ(CryptoKeyDerive(des, U8(std::string("k")), 1, &key), ResultOk);
  uint8_t iv[CryptoIvCapacity] = {};
  std::string cipher, plain;
  ASSERT_EQ(CryptoEncrypt(des, &key, iv, CryptoPaddingZeros, U8(std::string("12345678")), 8, &cipher), ResultOk);
  std::string extended = cipher.substr(0, 5) + std::string(3, '\0');
  std::string a, b;
  // Only 5 of the 8 bytes are declared, so the real last three must be ignored and replaced by
  // zeros, giving the same input as extended.
  ASSERT_EQ(CryptoDecrypt(des, &key, iv, CryptoPaddingZeros, U8(cipher), 5, &a), ResultOk);
  ASSERT_EQ(CryptoDecrypt(des, &key, iv, CryptoPaddingZeros, U8(extended), 8, &b), ResultOk);
  EXPECT_EQ(a, b);
}

// RC2 at 1024 effective key bits against EVP driven the other way (the
// control call rather than the parameter), and unlike the 128 bits that a
// plain RC2 context would use.
TEST(CryptoCipher, Rc2UsesTheFullEffectiveKeyBits) {
  // RC2 comes from the legacy provider, which the default context does not have, so the reference
  // cipher must be fetched from the library's own context.
  OSSL_LIB_CTX* context = nullptr;
  ASSERT_EQ(CryptoLibraryContext(&context), ResultOk);
  const CryptoMethod* rc2 = Method(u"RC2");
  CryptoKeyMaterial key;
  ASSERT_EQ(CryptoKeyDerive(rc2, U8(std::string("rc2 key")), 7, &key), ResultOk);
  uint8_t iv[CryptoIvCapacity] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::string data = "sixteen byte msg";
  std::string cipher;
  ASSERT_EQ(CryptoEncrypt(rc2, &key, iv, CryptoPaddingZeros, U8(data), data.size(), &cipher), ResultOk);

  // The order of calls matters: choose the cipher, set the effective bits, then give the key,
  // because the key schedule is computed from both. The 16-byte MD5-derived key matches EVP's
  // default RC2 key length, so no length has to be set.
  auto reference = [&](int bits) {
    EVP_CIPHER* evp = EVP_CIPHER_fetch(context, "RC2-CBC", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::string out(data.size(), '\0');
    int n = 0, tail = 0;
    EXPECT_TRUE(EVP_EncryptInit_ex(ctx, evp, nullptr, nullptr, nullptr));
    EXPECT_TRUE(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, bits, nullptr));
    // Padding must be off: the 16 bytes are two whole blocks, and an added padding block would
    // write past the end of out.
    EXPECT_TRUE(EVP_CIPHER_CTX_set_padding(ctx, 0));
    EXPECT_TRUE(EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.bytes, iv));
    EXPECT_TRUE(EVP_EncryptUpdate(ctx, reinterpret_cast<uint8_t*>(&out[0]), &n, U8(data), static_cast<int>(data.size())));
    EXPECT_TRUE(EVP_EncryptFinal_ex(ctx, reinterpret_cast<uint8_t*>(&out[n]), &tail));
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(evp);
    return out;
  };
  EXPECT_EQ(Hex(cipher), Hex(reference(1024)));
  // Without this check the test could pass even if the bit count had no effect on either side.
  EXPECT_NE(Hex(cipher), Hex(reference(128)));
}

TEST(CryptoLibrary, DefaultContextNeverGetsTheLegacyProvider) {
  const CryptoMethod* bf = Method(u"blowfish");
  CryptoKeyMaterial key;
  ASSERT_EQ(CryptoKeyDerive(bf, U8(std::string("k")), 1, &key), ResultOk);
  uint8_t iv[CryptoIvCapacity] = {};
  std::string cipher;
  ASSERT_EQ(CryptoEncrypt(bf, &key, iv, CryptoPaddingPkcs7, U8(std::string("data")), 4, &cipher), ResultOk);
  EXPECT_EQ(cipher.size(), 8u);
  // Fetched after the encryption on purpose, since using Blowfish is what brings the legacy
  // provider in. A null result shows it stayed out of the process-wide default context.
  EVP_CIPHER* leaked = EVP_CIPHER_fetch(nullptr, "BF-CBC", nullptr);
  EXPECT_EQ(leaked, nullptr);
  EVP_CIPHER_free(leaked);
}

TEST(CryptoTags, ConstantTimeEquality) {
  EXPECT_TRUE(CryptoTagsEqual("abcd", "abcd", 4));
  EXPECT_FALSE(CryptoTagsEqual("abcd", "abce", 4));
  // The tags differ in the fourth byte only, so a length of 3 must find them equal.
  EXPECT_TRUE(CryptoTagsEqual("abcd", "abce", 3));
}
