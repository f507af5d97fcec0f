#pragma once
// Selectors of the boot GDT, shared by the entries, the exception gates and
// the paging trampoline (assembly and C++ alike).
#define BOOT_CS32_SELECTOR 0x08  // flat 32-bit code
#define BOOT_CS64_SELECTOR 0x10  // 64-bit code
#define BOOT_DS_SELECTOR 0x18    // flat data
#define BOOT_TSS_SELECTOR 0x20   // available TSS, only so the task register is valid
