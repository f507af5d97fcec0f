// The test loader: started by QEMU as a multiboot kernel with the image as
// its first module, it does what a boot-protocol loader does, as a scenario
// on its command line asks: places the image's protected-mode part, builds
// boot_params from the image's header, the machine's memory map and the
// scenario, and enters boot_entry32 or boot_entry64. It reports what it
// handed over on COM1 in "LD " lines, so that the boot tests can compare the
// kernel proper's report with it field by field.
//
// Scenario words (all optional): entry=32|64 load=ADDR bp=ADDR cmdline_at=ADDR
// paging=4|5 cmdline_module=N payload_module=N initrd_module=N setup_data=N setup_data_at=ADDR
// sentinel=1 kernel_alignment=V init_size=V nmi_wait=1 poison32=OFFSET
// poison64=OFFSET mark_busy=OFFSET earlier_efi=1 efi_free_at=ADDR
// efi_free_size=SIZE
//
// Words that bend the protocol as a careless loader would: bad_next=V (the
// last setup_data node's next, or the list's head without nodes),
// initrd_at=ADDR (the RAM disk of initrd_module=N, placed where the scenario
// says, over the image's area if it likes) initrd_size=V (the size claimed in the
// header, whatever the module's), cmdline_fill=N (N bytes of 'x' after the
// command line's text, and no NUL).
#include "orvex/acpi_tables.h"
#include "orvex/boot_params.h"
#include "orvex/efi/config_tables.h"
#include "orvex/efi/memory_desc.h"
#include "orvex/efi/system_table.h"
#include "orvex/setup_header.h"
#include "orvex/uart_16550.h"
#include "orvex/x86_descriptors.h"
#include "orvex/x86_paging.h"
#include "tests/loader/multiboot.h"
#include "tests/loader/serial_out.h"

namespace orvex::test_loader {
namespace {

// ------------------------------------------------------------ the machine

void field(const char *key, u64 value) {
  putc(' ');
  puts(key);
  putc('=');
  put_hex(value);
}

[[noreturn]] void refuse(const char *why) {
  puts("LD error ");
  puts(why);
  puts("\n");
  for (;;) asm volatile("cli; hlt");
}

void copy_bytes(void *dst, const void *src, u32 n) {
  auto *d = static_cast<u8 *>(dst);
  auto *s = static_cast<const u8 *>(src);
  if (d > s) {
    while (n--) d[n] = s[n];
  } else {
    for (u32 i = 0; i < n; ++i) d[i] = s[i];
  }
}

void fill_bytes(void *dst, u8 value, u32 n) {
  auto *d = static_cast<u8 *>(dst);
  for (u32 i = 0; i < n; ++i) d[i] = value;
}

// ---------------------------------------------------------- the scenario

struct scenario {
  u32 entry = 32;
  u64 load = setup_code32_start_default;
  u64 bp = 0;          // 0: the loader's own page
  u64 cmdline_at = 0;  // 0: the loader's own buffer
  u32 paging = 4;
  u32 cmdline_module = 0;  // 0: no command line
  u32 payload_module = 0;  // 0: the image's own payload
  u32 initrd_module = 0;   // 0: no initial RAM disk
  u32 setup_data = 0;
  u64 setup_data_at = 0;
  u32 sentinel = 0;
  u64 kernel_alignment = 0;  // 0: as the header says
  u64 init_size = 0;
  u32 nmi_wait = 0;
  u64 poison32 = 0;  // offsets into the protected-mode part to spoil before
  u64 poison64 = 0;  // the entry, as a previous entry could have left them
  u64 mark_busy = 0;  // offset of a TSS descriptor's type byte: set its busy bit
  // Hand on an earlier boot's firmware records, as a kernel restarting this
  // one does; with efi_free_size, only that range of RAM is free in its map.
  u32 earlier_efi = 0;
  u64 efi_free_at = 0;
  u64 efi_free_size = 0;
  u64 bad_next = 0;
  u64 initrd_at = 0;    // 0: high in low memory, where a loader puts it
  u64 initrd_size = 0;  // 0: the module's own size
  u32 cmdline_fill = 0;
};

bool word_is(const char *&p, const char *key) {
  const char *q = p;
  while (*key && *q == *key) ++q, ++key;
  if (*key || *q != '=') return false;
  p = q + 1;
  return true;
}

u64 parse_number(const char *&p) {
  u64 v = 0;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
    for (;; ++p) {
      char c = *p;
      unsigned d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else break;
      v = v << 4 | d;
    }
    return v;
  }
  while (*p >= '0' && *p <= '9') v = v * 10 + static_cast<u64>(*p++ - '0');
  return v;
}

scenario parse_scenario(const char *p) {
  scenario s;
  while (p && *p) {
    while (*p == ' ') ++p;
    if (!*p) break;
    struct key {
      const char *name;
      u64 *wide;
      u32 *narrow;
    };
    const key keys[] = {{"entry", nullptr, &s.entry},
                        {"load", &s.load, nullptr},
                        {"bp", &s.bp, nullptr},
                        {"cmdline_at", &s.cmdline_at, nullptr},
                        {"paging", nullptr, &s.paging},
                        {"cmdline_module", nullptr, &s.cmdline_module},
                        {"payload_module", nullptr, &s.payload_module},
                        {"initrd_module", nullptr, &s.initrd_module},
                        {"setup_data", nullptr, &s.setup_data},
                        {"setup_data_at", &s.setup_data_at, nullptr},
                        {"sentinel", nullptr, &s.sentinel},
                        {"kernel_alignment", &s.kernel_alignment, nullptr},
                        {"init_size", &s.init_size, nullptr},
                        {"nmi_wait", nullptr, &s.nmi_wait},
                        {"poison32", &s.poison32, nullptr},
                        {"poison64", &s.poison64, nullptr},
                        {"mark_busy", &s.mark_busy, nullptr},
                        {"earlier_efi", nullptr, &s.earlier_efi},
                        {"efi_free_at", &s.efi_free_at, nullptr},
                        {"efi_free_size", &s.efi_free_size, nullptr},
                        {"bad_next", &s.bad_next, nullptr},
                        {"initrd_at", &s.initrd_at, nullptr},
                        {"initrd_size", &s.initrd_size, nullptr},
                        {"cmdline_fill", nullptr, &s.cmdline_fill}};
    bool known = false;
    for (const key &k : keys) {
      if (word_is(p, k.name)) {
        u64 v = parse_number(p);
        if (k.wide) *k.wide = v;
        else *k.narrow = static_cast<u32>(v);
        known = true;
        break;
      }
    }
    if (!known) {
      // The first word is the loader's own file name.
      while (*p && *p != ' ') ++p;
    }
  }
  return s;
}

// ------------------------------------------------------ what is handed over

constexpr u32 page = page_size_4k;
constexpr u32 max_setup_data = 8;
constexpr u32 setup_data_node_stride = 0x100;
constexpr u32 max_copies = 8;
constexpr u32 max_directories = 64;  // identity map up to 64 GiB
constexpr u64 gib = 0x4000'0000;
constexpr u64 four_gib = 4 * gib;

alignas(page) boot_params bp_page;
alignas(page) char cmdline_buffer[page];
alignas(page) u8 setup_data_area[max_setup_data * setup_data_node_stride];
alignas(page) u64 pml5[512];
alignas(page) u64 pml4[512];
alignas(page) u64 pdpt[512];
alignas(page) u64 directories[max_directories][512];

struct copy_item {
  u64 dst;
  u64 src;
  u64 len;
};

// Read by enter_entry64; the layout is fixed by loader_entry.S.
struct __attribute__((packed)) entry64_request {
  u64 entry;
  u64 boot_params;
  u32 cr3;
  u32 la57;
  u32 copy_count;
  u32 copies;
};
static_assert(sizeof(entry64_request) == 32);

copy_item copies[max_copies];
u32 copy_count;
entry64_request request;
scenario sc;
const multiboot_info *mbi;

// ------------------------------------------------- an earlier boot's records

// What a kernel that restarts this one hands on: the firmware's system table
// (its configuration table without ACPI), the configuration table the kernel
// kept (named by a SETUP_EFI node, with the ACPI root pointer, a copy of the
// BIOS's at an address of its own), and the final memory map.
constexpr u32 earlier_desc_size = 48;  // wider than the record, as firmware's descriptors are
constexpr u32 earlier_max_descs = boot_e820_max_entries * 3;
constexpr u32 earlier_table_count = 2;
constexpr efi_guid_t earlier_other_guid = efi_guid(0x4f52'5645, 0x5854, 0x4553, 0x5400, 0x0000'0000'0001);
alignas(page) u8 earlier_map[earlier_max_descs * earlier_desc_size];
alignas(page) efi_system_table_64_t earlier_systab;
alignas(16) efi_config_table_64_t earlier_systab_tables[earlier_table_count];
alignas(16) efi_config_table_64_t earlier_kept_tables[earlier_table_count];
alignas(16) acpi_table_rsdp earlier_rsdp;

struct earlier_efi_records {
  u32 map_size;
  u64 rsdp;
};

constexpr u64 bios_rsdp_scan_start = 0xE'0000;
constexpr u64 bios_rsdp_scan_end = 0x10'0000;
constexpr u32 rsdp_scan_step = 16;

const acpi_table_rsdp *find_bios_rsdp() {
  for (u32 p = bios_rsdp_scan_start; p < bios_rsdp_scan_end; p += rsdp_scan_step) {
    const auto *r = reinterpret_cast<const acpi_table_rsdp *>(p);
    bool match = true;
    for (u32 i = 0; i < sizeof(r->signature); ++i) match = match && r->signature[i] == acpi_rsdp_signature[i];
    if (!match) continue;
    u8 sum = 0;
    for (u32 i = 0; i < acpi_rsdp_v1_checksum_length; ++i) sum += reinterpret_cast<const u8 *>(r)[i];
    if (sum == 0) return r;
  }
  refuse("no ACPI root pointer in the BIOS area");
}

u32 efi_type_of(u32 e820_type) {
  switch (e820_type) {
    case E820_TYPE_RAM: return EfiConventionalMemory;
    case E820_TYPE_ACPI: return EfiACPIReclaimMemory;
    case E820_TYPE_NVS: return EfiACPIMemoryNVS;
    default: return EfiReservedMemoryType;
  }
}

u32 add_descriptor(u32 n, u32 type, u64 start, u64 end) {
  if (end <= start) return n;
  if (n == earlier_max_descs) refuse("too many descriptors for the earlier boot's map");
  efi_memory_desc_t d{};
  d.type = type;
  d.phys_addr = start;
  d.num_pages = (end - start) / EFI_PAGE_SIZE;
  d.attribute = EFI_MEMORY_WB;
  copy_bytes(earlier_map + n * earlier_desc_size, &d, sizeof(d));
  return n + 1;
}

// The map from the machine's e820 table; RAM outside the free range, when one
// is named, is still in the earlier kernel's use.
u32 build_earlier_map(const boot_params *bp) {
  fill_bytes(earlier_map, 0, sizeof(earlier_map));
  const u64 free_start = sc.efi_free_at, free_end = sc.efi_free_at + sc.efi_free_size;
  u32 n = 0;
  for (u32 i = 0; i < bp->e820_entries; ++i) {
    const boot_e820_entry &e = bp->e820_table[i];
    const u64 start = e.addr, end = e.addr + e.size;
    if (e.type != E820_TYPE_RAM || sc.efi_free_size == 0) {
      n = add_descriptor(n, efi_type_of(e.type), start, end);
      continue;
    }
    const u64 lo = start > free_start ? start : free_start;
    const u64 hi = end < free_end ? end : free_end;
    if (lo >= hi) {
      n = add_descriptor(n, EfiLoaderData, start, end);
      continue;
    }
    n = add_descriptor(n, EfiLoaderData, start, lo);
    n = add_descriptor(n, EfiConventionalMemory, lo, hi);
    n = add_descriptor(n, EfiLoaderData, hi, end);
  }
  return n * earlier_desc_size;
}

earlier_efi_records hand_on_earlier_efi(boot_params *bp, efi_setup_data *node) {
  copy_bytes(&earlier_rsdp, find_bios_rsdp(), sizeof(earlier_rsdp));
  earlier_systab_tables[0] = {earlier_other_guid, reinterpret_cast<u32>(&earlier_systab)};
  earlier_systab_tables[1] = {earlier_other_guid, 0};
  earlier_kept_tables[0] = {earlier_other_guid, 0};
  earlier_kept_tables[1] = {ACPI_20_TABLE_GUID, reinterpret_cast<u32>(&earlier_rsdp)};
  fill_bytes(&earlier_systab, 0, sizeof(earlier_systab));
  earlier_systab.hdr.signature = EFI_SYSTEM_TABLE_SIGNATURE;
  earlier_systab.hdr.headersize = sizeof(earlier_systab);
  earlier_systab.nr_tables = earlier_table_count;
  earlier_systab.tables = reinterpret_cast<u32>(earlier_systab_tables);
  fill_bytes(node, 0, sizeof(*node));
  node->tables = reinterpret_cast<u32>(earlier_kept_tables);

  const u32 map_size = build_earlier_map(bp);
  efi_info &ei = bp->efi_info;
  ei.efi_loader_signature = efi_loader_signature_64;
  ei.efi_systab = reinterpret_cast<u32>(&earlier_systab);
  ei.efi_systab_hi = 0;
  ei.efi_memdesc_size = earlier_desc_size;
  ei.efi_memdesc_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  ei.efi_memmap = reinterpret_cast<u32>(earlier_map);
  ei.efi_memmap_hi = 0;
  ei.efi_memmap_size = map_size;
  return {map_size, reinterpret_cast<u32>(&earlier_rsdp)};
}

// The kernel proper is linked at 16 MiB and relocated: nothing it owns may
// lie below it, so this is where RAM is checked for the map.
void place(u64 dst, const void *src, u64 len) {
  if (dst == reinterpret_cast<u32>(src)) return;
  if (sc.entry == 32) {
    if (dst + len > four_gib) refuse("the 32-bit entry cannot reach above 4 GiB");
    copy_bytes(reinterpret_cast<void *>(static_cast<u32>(dst)), src, static_cast<u32>(len));
    return;
  }
  if (copy_count == max_copies) refuse("too many things to place");
  copies[copy_count++] = {dst, reinterpret_cast<u32>(src), len};
}

const multiboot_module *module(u32 index) {
  if (!(mbi->flags & mbi_flag_mods) || index >= mbi->mods_count) refuse("a module the scenario names is missing");
  return reinterpret_cast<const multiboot_module *>(mbi->mods_addr) + index;
}

u32 fill_e820(boot_params *bp, u64 *top) {
  if (!(mbi->flags & mbi_flag_mmap)) refuse("no memory map from the firmware");
  u32 n = 0;
  u32 off = 0;
  *top = 0;
  while (off < mbi->mmap_length && n < boot_e820_max_entries) {
    auto *e = reinterpret_cast<const multiboot_mmap_entry *>(mbi->mmap_addr + off);
    bp->e820_table[n] = {e->addr, e->len, e->type};
    if (e->type == E820_TYPE_RAM && e->addr + e->len > *top) *top = e->addr + e->len;
    ++n;
    off += e->size + sizeof(e->size);
  }
  bp->e820_entries = static_cast<u8>(n);
  return n;
}

void garbage(boot_params *bp) {
  // What sanitising must clear: everything outside the kept ranges.
  fill_bytes(bp->_pad2, 0xA5, sizeof(bp->_pad2));
  bp->acpi_rsdp_addr = 0xDEAD'B000;
  fill_bytes(bp->_pad3, 0xA5, sizeof(bp->_pad3));
  bp->ext_ramdisk_image = 0x1234'5678;
  bp->ext_ramdisk_size = 0x9ABC'DEF0;
  fill_bytes(bp->_pad4, 0xA5, sizeof(bp->_pad4));
  fill_bytes(bp->edid_info, 0x5A, sizeof(bp->edid_info));
  bp->kbd_status = 0x77;
  fill_bytes(bp->_pad5, 0xA5, sizeof(bp->_pad5));
  fill_bytes(bp->_pad7, 0xA5, sizeof(bp->_pad7));
  fill_bytes(bp->_pad8, 0xA5, sizeof(bp->_pad8));
  fill_bytes(bp->_pad9, 0xA5, sizeof(bp->_pad9));
}

void build_identity_map(u64 limit) {
  constexpr unsigned gib_shift = 30;
  u32 dirs = static_cast<u32>((limit + gib - 1) >> gib_shift);
  if (dirs > max_directories) dirs = max_directories;
  if (dirs < 4) dirs = 4;
  constexpr u64 table = pte_present | pte_writable;
  constexpr u64 large_page = table | pte_page_size;
  for (u32 d = 0; d < dirs; ++d) {
    for (u32 i = 0; i < entries_per_table; ++i) directories[d][i] = (u64{d} * gib + u64{i} * pmd_size) | large_page;
    pdpt[d] = reinterpret_cast<u32>(directories[d]) | table;
  }
  pml4[0] = reinterpret_cast<u32>(pdpt) | table;
  pml5[0] = reinterpret_cast<u32>(pml4) | table;
  request.cr3 = sc.paging == 5 ? reinterpret_cast<u32>(pml5) : reinterpret_cast<u32>(pml4);
  request.la57 = sc.paging == 5;
}

extern "C" [[noreturn]] void enter_entry32(u32 entry, u32 boot_params);
extern "C" [[noreturn]] void enter_entry64(const entry64_request *r);

[[noreturn]] void boot() {
  const multiboot_module *image_module = module(0);
  auto *image = reinterpret_cast<u8 *>(image_module->mod_start);
  const u32 image_size = image_module->mod_end - image_module->mod_start;
  setup_header hdr;
  copy_bytes(&hdr, image + setup_header_offset, sizeof(hdr));
  if (hdr.header != setup_header_magic || hdr.boot_flag != boot_flag_signature) refuse("no boot-protocol header");
  const u32 part_offset = (u32{hdr.setup_sects} + 1) * setup_sector_size;
  const u32 part_size = hdr.syssize * syssize_unit;
  if (part_offset + part_size > image_size) refuse("the image is shorter than its header says");
  u8 *part = image + part_offset;

  if (sc.payload_module) {
    const multiboot_module *m = module(sc.payload_module);
    u32 len = m->mod_end - m->mod_start;
    if (len > hdr.payload_length) refuse("the crafted payload is longer than the image's");
    copy_bytes(part + hdr.payload_offset, reinterpret_cast<const void *>(m->mod_start), len);
  }

  if (sc.poison32) fill_bytes(part + sc.poison32, 0xA5, sizeof(u32));
  if (sc.poison64) fill_bytes(part + sc.poison64, 0xA5, sizeof(u64));
  constexpr u8 tss_busy = 0x02;
  if (sc.mark_busy) part[sc.mark_busy] |= tss_busy;

  // boot_params: the header as the image carries it, the fields a loader fills.
  boot_params *bp = &bp_page;
  fill_bytes(bp, 0, sizeof(*bp));
  if (sc.sentinel) {
    copy_bytes(bp, image, setup_header_offset + setup_header_size);
    garbage(bp);
  }
  copy_bytes(&bp->hdr, &hdr, sizeof(hdr));
  bp->screen_info.orig_video_mode = 3;
  bp->screen_info.orig_video_cols = 80;
  bp->screen_info.orig_video_lines = 25;
  bp->screen_info.orig_video_isVGA = video_type_vga;
  bp->screen_info.orig_video_points = 16;
  bp->hdr.type_of_loader = 0xFF;
  bp->hdr.code32_start = static_cast<u32>(sc.load);
  if (sc.kernel_alignment) bp->hdr.kernel_alignment = static_cast<u32>(sc.kernel_alignment);
  if (sc.init_size) bp->hdr.init_size = static_cast<u32>(sc.init_size);
  u64 top = 0;
  const u32 e820_count = fill_e820(bp, &top);

  const u64 bp_addr = sc.bp ? sc.bp : reinterpret_cast<u32>(bp);
  u64 cmdline_addr = 0;
  u32 cmdline_len = 0;
  if (sc.cmdline_module) {
    const multiboot_module *m = module(sc.cmdline_module);
    cmdline_len = m->mod_end - m->mod_start;
    if (cmdline_len >= sizeof(cmdline_buffer)) refuse("the command line is too long for the buffer");
    copy_bytes(cmdline_buffer, reinterpret_cast<const void *>(m->mod_start), cmdline_len);
    while (cmdline_len && (cmdline_buffer[cmdline_len - 1] == '\n' || cmdline_buffer[cmdline_len - 1] == '\0'))
      --cmdline_len;
    cmdline_buffer[cmdline_len] = 0;
    cmdline_addr = sc.cmdline_at ? sc.cmdline_at : reinterpret_cast<u32>(cmdline_buffer);
    boot_params_set_cmd_line_ptr(bp, cmdline_addr);
  }

  // The RAM disk goes where a loader puts it, high in low memory (below
  // 256 MiB, well clear of the image's area), page-aligned; initrd_at puts it
  // where the scenario says instead, copied there with the rest below.
  u64 initrd_addr = 0;
  u64 initrd_len = 0;
  const void *initrd_src = nullptr;
  if (sc.initrd_module) {
    const multiboot_module *m = module(sc.initrd_module);
    initrd_len = m->mod_end - m->mod_start;
    if (sc.initrd_at) {
      initrd_addr = sc.initrd_at;
      initrd_src = reinterpret_cast<const void *>(m->mod_start);
    } else {
      constexpr u64 initrd_ceiling = 0x1000'0000;
      initrd_addr = ((top < initrd_ceiling ? top : initrd_ceiling) - initrd_len) & ~u64{0xFFF};
      copy_bytes(reinterpret_cast<void *>(static_cast<u32>(initrd_addr)),
                 reinterpret_cast<const void *>(m->mod_start), initrd_len);
    }
    boot_params_set_ramdisk_image(bp, initrd_addr);
    boot_params_set_ramdisk_size(bp, sc.initrd_size ? sc.initrd_size : initrd_len);
  }

  // setup_data nodes, linked in order; the first may be put where a scenario
  // wants it (across a 2 MiB boundary, say). An earlier boot's SETUP_EFI node
  // comes last.
  const u32 filled = sc.setup_data < max_setup_data - 1 ? sc.setup_data : max_setup_data - 1;
  const u32 nodes = filled + (sc.earlier_efi ? 1 : 0);
  constexpr u32 node_types[] = {2, 6, 8, 9};
  u64 node_addr[max_setup_data];
  for (u32 i = 0; i < nodes; ++i)
    node_addr[i] = (i == 0 && sc.setup_data_at) ? sc.setup_data_at
                                                : reinterpret_cast<u32>(setup_data_area + i * setup_data_node_stride);
  for (u32 i = 0; i < nodes; ++i) {
    auto *node = reinterpret_cast<setup_data *>(setup_data_area + i * setup_data_node_stride);
    node->next = i + 1 < nodes ? node_addr[i + 1] : 0;
    if (i == filled) {
      node->type = SETUP_EFI;
      node->len = sizeof(efi_setup_data);
      continue;
    }
    node->type = node_types[i % 4];
    node->len = 40 + 24 * i;
    for (u32 b = 0; b < node->len; ++b) node->data[b] = static_cast<u8>(i + b);
  }
  bp->hdr.setup_data = nodes ? node_addr[0] : 0;
  earlier_efi_records earlier{};
  if (sc.earlier_efi) {
    auto *node = reinterpret_cast<setup_data *>(setup_data_area + filled * setup_data_node_stride);
    earlier = hand_on_earlier_efi(bp, reinterpret_cast<efi_setup_data *>(node->data));
  }
  if (sc.bad_next) {
    if (nodes)
      reinterpret_cast<setup_data *>(setup_data_area + (nodes - 1) * setup_data_node_stride)->next = sc.bad_next;
    else
      bp->hdr.setup_data = sc.bad_next;
  }

  puts("LD handed");
  field("entry", sc.entry);
  field("load", sc.load);
  field("part_size", part_size);
  field("bp", bp_addr);
  field("cmdline", cmdline_addr);
  puts(" cmdline_len=");
  put_dec(cmdline_len);
  field("paging", sc.paging);
  field("init_size", bp->hdr.init_size);
  field("kernel_alignment", bp->hdr.kernel_alignment);
  field("loadflags", bp->hdr.loadflags);
  field("xloadflags", bp->hdr.xloadflags);
  field("version", bp->hdr.version);
  field("ram_top", top);
  field("initrd", initrd_addr);
  field("initrd_size", boot_params_ramdisk_size(bp));
  field("bad_next", sc.bad_next);
  puts(" cmdline_fill=");
  put_dec(sc.cmdline_fill);
  puts("\nLD e820 count=");
  put_dec(e820_count);
  puts("\n");
  for (u32 i = 0; i < e820_count; ++i) {
    puts("LD e820_");
    put_dec(i);
    field("addr", bp->e820_table[i].addr);
    field("size", bp->e820_table[i].size);
    puts(" type=");
    put_dec(bp->e820_table[i].type);
    puts("\n");
  }
  if (sc.earlier_efi) {
    puts("LD efi");
    field("systab", bp->efi_info.efi_systab);
    field("memmap", bp->efi_info.efi_memmap);
    field("memmap_size", earlier.map_size);
    field("desc_size", earlier_desc_size);
    field("rsdp", earlier.rsdp);
    field("free_at", sc.efi_free_at);
    field("free_size", sc.efi_free_size);
    puts("\n");
  }
  for (u32 i = 0; i < nodes; ++i) {
    auto *node = reinterpret_cast<setup_data *>(setup_data_area + i * setup_data_node_stride);
    puts("LD setup_data_");
    put_dec(i);
    field("addr", node_addr[i]);
    field("type", node->type);
    puts(" len=");
    put_dec(node->len);
    puts("\n");
  }

  // Place everything; the image last for the 32-bit entry, since nothing
  // above needs the module once the part is copied.
  for (u32 i = 0; i < nodes; ++i)
    place(node_addr[i], setup_data_area + i * setup_data_node_stride, setup_data_node_stride);
  if (cmdline_len && sc.cmdline_fill) {
    // The text without its NUL, then the filler straight into place (the
    // 32-bit loader reaches any address below 4 GiB).
    if (cmdline_addr + cmdline_len + sc.cmdline_fill > four_gib) refuse("cmdline_fill needs the line below 4 GiB");
    if (cmdline_addr == reinterpret_cast<u32>(cmdline_buffer)) refuse("cmdline_fill needs cmdline_at");
    place(cmdline_addr, cmdline_buffer, cmdline_len);
    fill_bytes(reinterpret_cast<void *>(static_cast<u32>(cmdline_addr + cmdline_len)), 'x', sc.cmdline_fill);
  } else if (cmdline_len) {
    place(cmdline_addr, cmdline_buffer, cmdline_len + 1);
  }
  if (initrd_src) place(initrd_addr, initrd_src, initrd_len);
  place(bp_addr, bp, sizeof(*bp));
  place(sc.load, part, part_size);
  puts("LD enter\n");

  if (sc.entry == 32) enter_entry32(static_cast<u32>(sc.load), static_cast<u32>(bp_addr));
  u64 limit = top;
  for (u32 i = 0; i < copy_count; ++i) {
    if (copies[i].dst + copies[i].len > limit) limit = copies[i].dst + copies[i].len;
  }
  build_identity_map(limit);
  request.entry = sc.load + boot_entry64_offset;
  request.boot_params = bp_addr;
  request.copy_count = copy_count;
  request.copies = reinterpret_cast<u32>(copies);
  enter_entry64(&request);
}

// The loader's exception table while it waits for the first NMI.
struct idt_gate32 {
  u16 offset_low;
  u16 selector;
  u8 zero;
  u8 type;
  u16 offset_high;
};
alignas(8) idt_gate32 loader_idt[3];
struct __attribute__((packed)) {
  u16 limit;
  u32 base;
} loader_idt_desc;

extern "C" void loader_nmi_stub();

void wait_for_nmi() {
  const u32 stub = reinterpret_cast<u32>(loader_nmi_stub);
  constexpr u8 interrupt_gate32 = gate_present | gate_type_interrupt32;
  loader_idt[2] = {static_cast<u16>(stub), gdt_selector_code32, 0, interrupt_gate32, static_cast<u16>(stub >> 16)};
  loader_idt_desc = {sizeof(loader_idt) - 1, reinterpret_cast<u32>(loader_idt)};
  asm volatile("lidt %0" ::"m"(loader_idt_desc));
  puts("LD waiting for NMI\n");
  for (;;) asm volatile("hlt");
}

// The harness's go-ahead: a key pressed through the QEMU monitor, read by
// polling the keyboard controller (interrupts stay off).
constexpr u16 i8042_data = 0x60;
constexpr u16 i8042_status = 0x64;
constexpr u8 i8042_output_full = 0x01;

void wait_for_key() {
  while (inb(i8042_status) & i8042_output_full) inb(i8042_data);
  puts("LD waiting for a key\n");
  while (!(inb(i8042_status) & i8042_output_full)) {
  }
  inb(i8042_data);
}

}  // namespace

extern "C" [[noreturn]] void loader_after_nmi() {
  puts("LD nmi taken\n");
  // NMIs stay blocked until the image's first IRET: the harness raises a
  // second one now, which waits, then lets the loader go on.
  wait_for_key();
  boot();
}

extern "C" [[noreturn]] void loader_main(u32 magic, const multiboot_info *info) {
  serial_init();
  if (magic != multiboot_boot_magic) refuse("not started by a multiboot loader");
  mbi = info;
  sc = parse_scenario((info->flags & mbi_flag_cmdline) ? reinterpret_cast<const char *>(info->cmdline) : nullptr);
  if (sc.entry != 32 && sc.entry != 64) refuse("entry must be 32 or 64");
  if (sc.paging != 4 && sc.paging != 5) refuse("paging must be 4 or 5");
  if (sc.nmi_wait) wait_for_nmi();
  boot();
}

}  // namespace orvex::test_loader
