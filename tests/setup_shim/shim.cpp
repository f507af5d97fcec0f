// The setup shim's C++ half: reads the scenario words, places the image's
// two parts and the command line and RAM disk as a PC BIOS loader would,
// paints the setup's stack area, and reports what it handed over ("SH ...")
// and what the 32-bit entry received.
//
// Words (multiboot command line): seg=SEG ss=SEG|same sp=N heap=0|1
// heap_end=N cmdline=new|old|at_end a20=open|closed vid_mode=N
// Modules: 0 the image, 1 the kernel command line, 2 the RAM disk.
#include "orvex/boot_params.h"
#include "orvex/setup_header.h"
#include "tests/loader/multiboot.h"
#include "tests/loader/serial_out.h"

using namespace orvex;
using namespace orvex::test_loader;

extern "C" [[noreturn]] void shim_enter_real(u32 segment, u32 ss, u32 sp);
extern "C" void shim_hook32();

namespace {

constexpr u8 paint = 0xA5;
constexpr u32 protected_load = 0x10'0000;
constexpr u16 old_cmdline_magic = 0xA33F;
constexpr u16 old_cmdline_offset = 0x7000;

void field(const char *key, u32 value) {
  putc(' ');
  puts(key);
  putc('=');
  put_hex(value);
}
[[noreturn]] void refuse(const char *why) {
  puts("SH error ");
  puts(why);
  puts("\n");
  for (;;) asm volatile("hlt");
}

void copy(u32 dst, u32 src, u32 n) {
  for (u32 i = 0; i < n; ++i) reinterpret_cast<volatile u8 *>(dst)[i] = reinterpret_cast<const u8 *>(src)[i];
}

bool word(const char *&p, const char *key) {
  const char *q = p;
  while (*key && *q == *key) ++q, ++key;
  if (*key) return false;
  p = q;
  return true;
}

u32 number(const char *&p) {
  u32 base = 10, v = 0;
  if (p[0] == '0' && p[1] == 'x') base = 16, p += 2;
  for (;; ++p) {
    const char c = *p;
    const u32 d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
    if (d >= base) return v;
    v = v * base + d;
  }
}

struct scenario {
  u32 seg = 0x8000;
  bool same_ss = true;
  u32 ss = 0, sp = 0xFFF0;
  bool heap = true;
  u32 heap_end = 0xDE00;
  enum { cmd_new, cmd_old, cmd_at_end } cmdline = cmd_new;
  bool a20_closed = false;
  u32 vid_mode = 0xFFFF;
};

scenario parse(const char *p) {
  scenario s;
  while (*p) {
    if (*p == ' ') {
      ++p;
    } else if (word(p, "seg=")) {
      s.seg = number(p);
    } else if (word(p, "ss=same")) {
      s.same_ss = true;
    } else if (word(p, "ss=")) {
      s.same_ss = false;
      s.ss = number(p);
    } else if (word(p, "sp=")) {
      s.sp = number(p);
    } else if (word(p, "heap=")) {
      s.heap = number(p) != 0;
    } else if (word(p, "heap_end=")) {
      s.heap_end = number(p);
    } else if (word(p, "cmdline=new")) {
      s.cmdline = scenario::cmd_new;
    } else if (word(p, "cmdline=old")) {
      s.cmdline = scenario::cmd_old;
    } else if (word(p, "cmdline=at_end")) {
      s.cmdline = scenario::cmd_at_end;
    } else if (word(p, "vid_mode=")) {
      s.vid_mode = number(p);
    } else if (word(p, "a20=closed")) {
      s.a20_closed = true;
    } else if (word(p, "a20=open")) {
      s.a20_closed = false;
    } else {
      while (*p && *p != ' ') ++p;  // the program name and unknown words
    }
  }
  return s;
}

// The painted area below the setup's stack top, measured after the setup.
u32 painted_low, painted_high;

}  // namespace

// What shim_hook32 stored: see shim_entry.S.
extern "C" struct __attribute__((packed)) {
  u32 eax, ebx, ecx, edx, esi, edi, ebp, esp;
  u16 cs, ds, es, fs, gs, ss, tr, ldtr;
  u16 idt_limit;
  u32 idt_base;
} shim_hook_state;
decltype(shim_hook_state) shim_hook_state;

extern "C" u32 shim_after_setup() {
  const auto &h = shim_hook_state;
  puts("SH entry32");
  field("eax", h.eax);
  field("ebx", h.ebx);
  field("ecx", h.ecx);
  field("edx", h.edx);
  field("esi", h.esi);
  field("edi", h.edi);
  field("ebp", h.ebp);
  field("esp", h.esp);
  field("cs", h.cs);
  field("ds", h.ds);
  field("es", h.es);
  field("fs", h.fs);
  field("gs", h.gs);
  field("ss", h.ss);
  field("tr", h.tr);
  field("ldtr", h.ldtr);
  field("idt_limit", h.idt_limit);
  field("hook", reinterpret_cast<u32>(&shim_hook32));
  puts("\n");
  // The lowest byte below the stack top that no longer holds the paint.
  u32 lowest = painted_high;
  for (u32 a = painted_low; a < painted_high; ++a) {
    if (*reinterpret_cast<volatile u8 *>(a) != paint) {
      lowest = a;
      break;
    }
  }
  puts("SH stack");
  field("top", painted_high);
  field("used", painted_high - lowest);
  field("painted", painted_high - painted_low);
  puts("\n");
  return protected_load;
}

extern "C" [[noreturn]] void shim_main(u32 magic, const multiboot_info *mbi) {
  serial_init();
  if (magic != multiboot_boot_magic) refuse("not started by a multiboot loader");
  if (!(mbi->flags & mbi_flag_mods) || mbi->mods_count < 3) refuse("the image, command line and RAM disk modules are needed");
  const scenario sc = parse((mbi->flags & mbi_flag_cmdline) ? reinterpret_cast<const char *>(mbi->cmdline) : "");
  const auto *mods = reinterpret_cast<const multiboot_module *>(mbi->mods_addr);
  const u32 image = mods[0].mod_start;
  const setup_header &file_hdr = *reinterpret_cast<const setup_header *>(image + setup_header_offset);
  const u32 real_size = (file_hdr.setup_sects + 1u) * setup_sector_size;
  const u32 base = sc.seg * 16;

  copy(base, image, real_size);
  copy(protected_load, image + real_size, mods[0].mod_end - mods[0].mod_start - real_size);
  auto &hdr = *reinterpret_cast<setup_header *>(base + setup_header_offset);
  hdr.type_of_loader = 0xFF;
  hdr.code32_start = reinterpret_cast<u32>(&shim_hook32);
  hdr.ramdisk_image = mods[2].mod_start;
  hdr.ramdisk_size = mods[2].mod_end - mods[2].mod_start;
  hdr.loadflags = static_cast<u8>(sc.heap ? (hdr.loadflags | loadflags_can_use_heap) : (hdr.loadflags & ~loadflags_can_use_heap));
  hdr.heap_end_ptr = static_cast<u16>(sc.heap_end);
  hdr.vid_mode = static_cast<u16>(sc.vid_mode);

  // The stack top the setup should pick, and the paint below it.
  u32 top;
  if (sc.same_ss)
    top = sc.sp & ~3u;
  else
    top = sc.heap ? ((sc.heap_end + 0x200) & 0xFFFF & ~3u) : 0x5C00 + 0x400;
  if (top == 0) top = 0xFFFC;
  // Paint down to the end of the setup image (the header's default heap end
  // less the stack), never over the zeroed data the entry clears.
  const u32 image_end = file_hdr.heap_end_ptr + 0x200 - 0x400;
  painted_high = base + top;
  painted_low = painted_high - 0x800 < base + image_end ? base + image_end : painted_high - 0x800;
  for (u32 a = painted_low; a < painted_high; ++a) *reinterpret_cast<volatile u8 *>(a) = paint;

  const u32 cmd_len = mods[1].mod_end - mods[1].mod_start;
  u32 cmd_at;
  if (sc.cmdline == scenario::cmd_old) {
    cmd_at = base + old_cmdline_offset;
    *reinterpret_cast<u16 *>(base + 0x20) = old_cmdline_magic;
    *reinterpret_cast<u16 *>(base + 0x22) = old_cmdline_offset;
    hdr.cmd_line_ptr = 0;
  } else {
    // Just past the area the loader declares (at_end), or at 0x20000.
    cmd_at = sc.cmdline == scenario::cmd_at_end ? base + ((sc.heap_end + 0x200) & 0xFFFF) : 0x2'0000;
    hdr.cmd_line_ptr = cmd_at;
  }
  copy(cmd_at, mods[1].mod_start, cmd_len);
  *reinterpret_cast<volatile u8 *>(cmd_at + cmd_len) = 0;

  if (sc.a20_closed) outb(0x92, inb(0x92) & ~0x02);
  puts("SH handed");
  field("seg", sc.seg);
  field("cmdline", cmd_at);
  field("top", top);
  puts("\n");
  shim_enter_real(sc.seg, sc.same_ss ? sc.seg : sc.ss, sc.sp);
}
