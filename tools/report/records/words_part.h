#pragma once

// Short texts looked at eight bytes at a time: the fields and lines the reader scans are a few
// bytes long, where a call to memchr or memcmp would cost more than the bytes it looks at.

#include <cstdint>
#include <cstring>

namespace report::words_part {

inline constexpr uint64_t kOnes = 0x0101010101010101;

// The 8 bytes at p, as one number.
[[gnu::always_inline]] inline uint64_t word(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// A high bit in each byte of v that is zero. The lowest flagged byte is exact (the borrow only
// ever flags bytes above a zero one); on a little-endian machine it is the first in memory.
[[gnu::always_inline]] inline uint64_t zeroBytes(uint64_t v) {
  return (v - kOnes) & ~v & 0x8080808080808080;
}

// A high bit in each byte of v that equals c.
[[gnu::always_inline]] inline uint64_t bytesOf(uint64_t v, char c) {
  return zeroBytes(v ^ (kOnes * static_cast<unsigned char>(c)));
}

}  // namespace report::words_part
