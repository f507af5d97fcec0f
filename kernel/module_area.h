#pragma once
// Where the kernel proper puts modules: 4 KiB pages in the 2 MiB just above
// its own high mapping (so within 2 GiB of its text), backed by a zeroed
// area of its image, each page given its kind's permissions (text read and
// execute, rodata read only, data read and write; nothing writable is
// executable). A bump allocator: freed pages are made inaccessible, not
// reused.
#include "kernel/module/module_env.h"

namespace orvex::kernel {

inline constexpr u64 module_area_size = 0x10'0000;  // 1 MiB

// Builds the page table of the area and turns on no-execute and write
// protection; false when the page-table pool has no room.
bool module_area_init();
// The loader's environment over the area; messages go to the log.
const module_env_ops *module_area_env();

// What the page table says of one page: present, writable, executable.
struct module_page_state {
  bool present;
  bool writable;
  bool executable;
};
module_page_state module_area_page(const void *address);

}  // namespace orvex::kernel
