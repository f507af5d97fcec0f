#pragma once
// The library's routines live in namespace orvex. In the freestanding flavours
// they also carry their plain C names (the compiler emits calls to memcpy and
// memset, and the inflater calls them); in host builds they keep their mangled
// names so they never interpose on the host C library that the tests run on.
#if defined(ORVEX_FREESTANDING)
#define BOOT_C_NAME(name) __asm__(#name)
#else
#define BOOT_C_NAME(name)
#endif
