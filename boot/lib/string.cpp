/*
 * Supplies basic memory and string routines from plain loops and a few x86 string instructions.
 * Both copy routines ask one overlap test for the direction: backwards when the destination starts
 * inside the source, upwards otherwise. The substring search builds on the length and equality
 * routines, and the ordering comparisons read bytes as unsigned.
 */
#include "boot/lib/string.h"

namespace orvex {

void (*boot_lib_warn)(const char *message) = nullptr;

namespace {

#if defined(ORVEX_REALMODE)
// 16-bit code: without the prefix the count and pointers would be CX, SI, DI.
#define BOOT_REPE_CMPSB "addr32 repe cmpsb"
#else
#define BOOT_REPE_CMPSB "repe cmpsb"
#endif

// Word and pair access at any alignment, without breaking aliasing rules.
typedef u64 __attribute__((may_alias, aligned(1))) unaligned_u64;
typedef u16 __attribute__((may_alias, aligned(1))) unaligned_u16;

// Safe for every destination below the source: the string move runs upwards
// and reads each word whole before anything at or above it is written.
void copy_forward(u8 *d, const u8 *s, size_t n) {
#if defined(__x86_64__)
  size_t words = n / sizeof(u64);
  // The instruction leaves d and s just past the moved words, where the byte loop takes over: 13
  // bytes are one word and 5 single bytes.
  asm volatile("rep movsq" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
  n %= sizeof(u64);
#else
  // 16-bit code has no 64-bit string move; pairs of 32-bit moves do.
  for (; n >= sizeof(u64); n -= sizeof(u64), d += sizeof(u64), s += sizeof(u64))
    *reinterpret_cast<unaligned_u64 *>(d) = *reinterpret_cast<const unaligned_u64 *>(s);
#endif
  for (; n != 0; --n)
    *d++ = *s++;
}

bool dst_inside_src(const void *dst, const void *src, size_t n) {
  const uintptr_t d = reinterpret_cast<uintptr_t>(dst);
  const uintptr_t s = reinterpret_cast<uintptr_t>(src);
  // s < d comes first so that the unsigned subtraction cannot wrap. With s = 100 and n = 8, d =
  // 107 overlaps and d = 108 does not.
  return s < d && d - s < n;
}

}  // namespace

void *memset(void *dst, int c, size_t n) {
  u8 *d = static_cast<u8 *>(dst);
  const u8 byte = static_cast<u8>(c);
  // An odd count is evened out with one byte first, so 5 bytes become one byte and two pairs.
  if (n & 1)
    *d++ = byte;
  const u16 pair = static_cast<u16>(byte * 0x0101u);
  for (n >>= 1; n != 0; --n, d += sizeof(u16))
    *reinterpret_cast<unaligned_u16 *>(d) = pair;
  return dst;
}

void *memmove(void *dst, const void *src, size_t n) {
  u8 *d = static_cast<u8 *>(dst);
  const u8 *s = static_cast<const u8 *>(src);
  if (dst_inside_src(dst, src, n)) {
    // Highest byte first, so each source byte is read before the copy overwrites it.
    while (n-- != 0)
      d[n] = s[n];
  } else {
    copy_forward(d, s, n);
  }
  return dst;
}

void *memcpy(void *dst, const void *src, size_t n) {
  if (dst_inside_src(dst, src, n)) {
    if (boot_lib_warn != nullptr)
      boot_lib_warn(memcpy_overlap_message);
    return memmove(dst, src, n);
  }
  copy_forward(static_cast<u8 *>(dst), static_cast<const u8 *>(src), n);
  return dst;
}

int bcmp(const void *s1, const void *s2, size_t n) {
  // With a zero count repe cmpsb compares nothing and leaves the flags as they were, so differ
  // would be stale.
  if (n == 0)
    return 0;
#if defined(ORVEX_FREESTANDING)
  // repe cmpsb leaves ZF clear when it stopped on a difference.
  bool differ;
  asm volatile(BOOT_REPE_CMPSB
               : "=@ccnz"(differ), "+D"(s1), "+S"(s2), "+c"(n)
               :
               : "memory");
  return differ ? 1 : 0;
#else
  const u8 *a = static_cast<const u8 *>(s1);
  const u8 *b = static_cast<const u8 *>(s2);
  for (; n != 0; --n)
    if (*a++ != *b++)
      return 1;
  return 0;
#endif
}

int memcmp(const void *s1, const void *s2, size_t n) {
  const u8 *a = static_cast<const u8 *>(s1);
  const u8 *b = static_cast<const u8 *>(s2);
  for (; n != 0; --n, ++a, ++b)
    if (*a != *b)
      return *a - *b;
  return 0;
}

int strcmp(const char *s1, const char *s2) {
  const u8 *a = reinterpret_cast<const u8 *>(s1);
  const u8 *b = reinterpret_cast<const u8 *>(s2);
  for (;; ++a, ++b) {
    if (*a != *b)
      return *a - *b;
    // The bytes are equal here, so one NUL test covers both strings.
    if (*a == 0)
      return 0;
  }
}

int strncmp(const char *s1, const char *s2, size_t n) {
  const u8 *a = reinterpret_cast<const u8 *>(s1);
  const u8 *b = reinterpret_cast<const u8 *>(s2);
  for (; n != 0; --n, ++a, ++b) {
    if (*a != *b)
      return *a < *b ? -1 : 1;
    if (*a == 0)
      return 0;
  }
  return 0;
}

size_t strnlen(const char *s, size_t maxlen) {
  size_t n = 0;
  while (n < maxlen && s[n] != 0)
    ++n;
  return n;
}

size_t strlen(const char *s) {
  size_t n = 0;
  while (s[n] != 0)
    ++n;
  return n;
}

char *strstr(const char *haystack, const char *needle) {
  const size_t needle_len = strlen(needle);
  if (needle_len == 0)
    return const_cast<char *>(haystack);
  // left counts the bytes before haystack's NUL, so no comparison reads past it; a needle of at
  // least one byte ends the loop before left could wrap below 0.
  for (size_t left = strlen(haystack); left >= needle_len; --left, ++haystack)
    if (bcmp(haystack, needle, needle_len) == 0)
      return const_cast<char *>(haystack);
  return nullptr;
}

char *strchr(const char *s, int c) {
  const char wanted = static_cast<char>(c);
  // The match is tested before the NUL, so searching for 0 returns the terminator's address.
  for (; *s != wanted; ++s)
    if (*s == 0)
      return nullptr;
  return const_cast<char *>(s);
}

}  // namespace orvex
