#pragma once
// Code that runs at the physical load address, before the kernel proper's own
// page tables exist, lives in .head.text: the build refuses any absolute
// relocation there, since such a reference would point into the unmapped
// high half.
#if defined(ORVEX_KERNEL)
#define KERNEL_EARLY_TEXT __attribute__((section(".head.text")))
#else
#define KERNEL_EARLY_TEXT
#endif
