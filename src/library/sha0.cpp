/*
 * Computes a digest over input that may arrive in pieces of any size. Sha0Init sets the starting
 * state, Sha0Update mixes each whole 64-byte block into it through Compress and keeps the
 * remainder in the context, and Sha0Final feeds the padding through Sha0Update and writes the
 * state out. The calls must come in that order, since the context carries everything between them.
 */
#include "library/sha0.h"

#include <cstring>

namespace {

// n must be 1 to 31, because a shift by 32 is undefined; the callers use 5 and 30.
inline uint32_t Rotate(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void Compress(uint32_t* h, const uint8_t* block) {
  uint32_t w[80];
  for (int i = 0; i < 16; i++) {
    // Words are built most significant byte first, whatever the machine's own byte order.
    w[i] = (uint32_t(block[4 * i]) << 24) | (uint32_t(block[4 * i + 1]) << 16) | (uint32_t(block[4 * i + 2]) << 8) |
           uint32_t(block[4 * i + 3]);
  }
  // The one place SHA-0 differs from SHA-1: no rotation here.
  for (int i = 16; i < 80; i++) w[i] = w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16];
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; i++) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdc;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6;
    }
    uint32_t t = Rotate(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = Rotate(b, 30);
    b = a;
    a = t;
  }
  // Adding to the old state instead of replacing it chains this block to those before it.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

}  // namespace

void Sha0Init(Sha0Context* context) {
  static const uint32_t start[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  std::memcpy(context->h, start, sizeof start);
  context->length = 0;
  context->used = 0;
}

void Sha0Update(Sha0Context* context, const void* data, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  context->length += length;
  // A waiting partial block is filled first to keep the bytes in order: with 40 waiting and 30
  // new, 24 complete it and 6 remain.
  if (context->used) {
    size_t take = Sha0BlockSize - context->used;
    if (take > length) take = length;
    std::memcpy(context->block + context->used, p, take);
    context->used += take;
    p += take;
    length -= take;
    if (context->used < Sha0BlockSize) return;
    Compress(context->h, context->block);
    context->used = 0;
  }
  for (; length >= Sha0BlockSize; p += Sha0BlockSize, length -= Sha0BlockSize) Compress(context->h, p);
  if (length) std::memcpy(context->block, p, length);
  context->used = length;
}

void Sha0Final(Sha0Context* context, uint8_t* digest) {
  // Taken before the padding passes through Sha0Update, which adds to length.
  uint64_t bits = context->length * 8;
  uint8_t tail[Sha0BlockSize * 2] = {0x80};
  // Pad to 56 bytes past a block boundary, then the 64-bit length.
  size_t pad = (context->used < 56 ? 56 : 120) - context->used;
  for (int i = 0; i < 8; i++) tail[pad + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  uint64_t keep = context->length;
  Sha0Update(context, tail, pad + 8);
  context->length = keep;
  for (int i = 0; i < 5; i++) {
    digest[4 * i] = static_cast<uint8_t>(context->h[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(context->h[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(context->h[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(context->h[i]);
  }
  std::memset(context->block, 0, sizeof context->block);
}
