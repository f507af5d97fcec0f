#pragma once
// The multiboot (version 1) records the test loader is started with: QEMU's
// -kernel loads it, -append gives its command line and -initrd its modules.
#include "orvex/types.h"

namespace orvex::test_loader {

inline constexpr u32 multiboot_header_magic = 0x1BAD'B002;
inline constexpr u32 multiboot_boot_magic = 0x2BAD'B002;  // in EAX at entry
inline constexpr u32 multiboot_flag_page_align = 1u << 0;
inline constexpr u32 multiboot_flag_memory_info = 1u << 1;

inline constexpr u32 mbi_flag_cmdline = 1u << 2;
inline constexpr u32 mbi_flag_mods = 1u << 3;
inline constexpr u32 mbi_flag_mmap = 1u << 6;

struct multiboot_info {
  u32 flags;
  u32 mem_lower;
  u32 mem_upper;
  u32 boot_device;
  u32 cmdline;
  u32 mods_count;
  u32 mods_addr;
  u32 syms[4];
  u32 mmap_length;
  u32 mmap_addr;
};

struct multiboot_module {
  u32 mod_start;
  u32 mod_end;
  u32 string;
  u32 reserved;
};

// size counts the bytes after itself.
struct __attribute__((packed)) multiboot_mmap_entry {
  u32 size;
  u64 addr;
  u64 len;
  u32 type;
};

}  // namespace orvex::test_loader
