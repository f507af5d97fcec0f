#pragma once
// Memory and string routines for code that runs without a C library: the
// decompressor, the UEFI stub, the guest support, the inflater and (for the
// shared subset) the real-mode setup. ISO C names and contracts, except where
// noted per routine.
#include "boot/lib/c_name.h"
#include "orvex/types.h"

namespace orvex {

// memcpy reports a copy into its own source through this hook; null keeps it
// silent (real mode, and the decompressor until its console is up).
extern void (*boot_lib_warn)(const char *message);

constexpr char memcpy_overlap_message[] = "Avoiding potentially unsafe overlapping memcpy()!";

void *memset(void *dst, int c, size_t n) BOOT_C_NAME(memset);
// Correct for every overlap; copies backwards only when dst lies inside src.
void *memmove(void *dst, const void *src, size_t n) BOOT_C_NAME(memmove);
// A destination starting inside the source is reported, then moved correctly.
void *memcpy(void *dst, const void *src, size_t n) BOOT_C_NAME(memcpy);
// Equality only: 0 when the n bytes agree, 1 otherwise.
int bcmp(const void *s1, const void *s2, size_t n) BOOT_C_NAME(bcmp);
int memcmp(const void *s1, const void *s2, size_t n) BOOT_C_NAME(memcmp);
// The difference of the first unequal bytes (unsigned), not only its sign.
int strcmp(const char *s1, const char *s2) BOOT_C_NAME(strcmp);
// -1, 0 or +1.
int strncmp(const char *s1, const char *s2, size_t n) BOOT_C_NAME(strncmp);
size_t strnlen(const char *s, size_t maxlen) BOOT_C_NAME(strnlen);
size_t strlen(const char *s) BOOT_C_NAME(strlen);
char *strstr(const char *haystack, const char *needle) BOOT_C_NAME(strstr);
char *strchr(const char *s, int c) BOOT_C_NAME(strchr);

}  // namespace orvex
