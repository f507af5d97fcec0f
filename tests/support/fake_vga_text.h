#pragma once
// VGA text memory in fake physical memory: the whole 32 KiB window of the
// colour adapter at 0xB8000, so a write past it is a host memory error that
// ASan reports. Header-only: it sets the console globals, which the test
// links itself.
#include <algorithm>
#include <string>
#include <vector>

#include "boot/decompressor/console/vga_console.h"
#include "orvex/types.h"
#include "tests/support/fake_phys_mem.h"

namespace orvex::test {

class fake_vga_text {
 public:
  // Backs the window in mem unless it is backed already.
  fake_vga_text(fake_phys_mem &mem, s32 cols, s32 lines) {
    if (!mem.backed(vga::colour_text_base, vga::text_window_size))
      mem.add(vga::colour_text_base, vga::text_window_size);
    cells = mem.translate(vga::colour_text_base, vga::text_window_size);
    std::fill(cells, cells + vga::text_window_size, 0);
    vga_text_base = vga::colour_text_base;
    vga_crtc_port = vga::colour_crtc_port;
    vga_cols = cols;
    vga_lines = lines;
  }
  ~fake_vga_text() {
    vga_console_reset();
  }

  u8 &character(u32 x, u32 y) { return cells[2 * (y * static_cast<u32>(vga_cols) + x)]; }
  u8 &attribute(u32 x, u32 y) { return cells[2 * (y * static_cast<u32>(vga_cols) + x) + 1]; }
  std::string row(u32 y) {
    std::string r;
    for (u32 x = 0; x < static_cast<u32>(vga_cols); ++x)
      r.push_back(static_cast<char>(character(x, y)));
    return r;
  }

  std::vector<u8> snapshot() const { return {cells, cells + vga::text_window_size}; }

  u8 *cells;
};

}  // namespace orvex::test
