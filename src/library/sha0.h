// SHA-0: the first Secure Hash Algorithm, which SHA-1 replaced. OpenSSL no
// longer has it, but digests and HMACs that scripts stored under the name
// "SHA" must keep their values, so it is our own code. It differs from
// SHA-1 only in the message schedule, which has no one-bit rotation.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr size_t Sha0DigestSize = 20;
constexpr size_t Sha0BlockSize = 64;

struct Sha0Context {
  uint32_t h[5];
  uint64_t length;  // bytes hashed so far
  uint8_t block[Sha0BlockSize];
  size_t used;      // bytes waiting in block
};

void Sha0Init(Sha0Context* context);
void Sha0Update(Sha0Context* context, const void* data, size_t length);
// Writes the 20-byte digest; the context must be initialised again before reuse.
void Sha0Final(Sha0Context* context, uint8_t* digest);
