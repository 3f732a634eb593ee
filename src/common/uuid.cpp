#include <openssl/rand.h>

#include <cstring>

#include "common/context.h"

namespace vorla {

std::string NewUUID() {
  // OpenSSL's DRBG is seeded from the operating system and kept per thread,
  // so an ID costs no system call (the kernel's generator would cost one per
  // request). Its bytes are fetched a few hundred IDs at a time: a call costs
  // far more than the bytes it returns.
  thread_local unsigned char pool[4096];
  thread_local size_t used = sizeof pool;
  if (used == sizeof pool) {
    if (RAND_bytes(pool, sizeof pool) != 1) return "";
    used = 0;
  }
  unsigned char b[16];
  std::memcpy(b, pool + used, sizeof b);
  std::memset(pool + used, 0, sizeof b);
  used += sizeof b;
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  size_t o = 0;
  for (size_t i = 0; i < sizeof b; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++o;  // the dashes
    out[o++] = kHex[b[i] >> 4];
    out[o++] = kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace vorla
