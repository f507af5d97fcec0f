// The kernel proper's run: report on COM1 what it was handed, then leave
// QEMU with the verdict.
#include "kernel/arch.h"
#include "orvex/crc32.h"
#include "kernel/early_setup.h"
#include "kernel/efi_tables_report.h"
#include "kernel/setup_data_report.h"
#include "kernel/tpm_log_report.h"
#include "kernel/pci_bridge_report.h"
#include "kernel/idt.h"
#include "kernel/klib.h"
#include "kernel/legacy_report.h"
#include "kernel/module_boot.h"
#include "kernel/percpu.h"
#include "kernel/reloc_canary.h"
#include "kernel/report.h"
#include "kernel/serial.h"
#include "orvex/acpi_tables.h"
#include "orvex/kernel_link.h"
#include "orvex/x86_regs.h"

using namespace orvex;
using namespace orvex::kernel;

namespace {

// The first failure names the run's failure.
struct verdict {
  bool ok = true;
  // Stays empty while ok is true; report_finish receives it either way.
  const char *reason = "";
  void fail(const char *why) {
    if (ok) {
      ok = false;
      reason = why;
    }
  }
};

// The RIP-relative form yields the address the code is running at, whatever address it was linked
// for.
u64 text_address() {
  u64 address;
  asm("leaq _text(%%rip), %0" : "=r"(address));
  return address;
}

// Reads memory at address, so the caller must first know that it is mapped. The copy into a local
// also spares any assumption about its alignment.
bool rsdp_valid(u64 address) {
  acpi_table_rsdp rsdp;
  kmemcpy(&rsdp, reinterpret_cast<const void *>(address), sizeof(rsdp));
  return acpi_rsdp_record_valid(rsdp);
}

const char *ok_bad(bool ok) { return ok ? "ok" : "bad"; }

void report_entry(const boot_params *bp) {
  report_line line;
  u64 virt = text_address();
  report_begin(&line, "entry");
  report_hex(&line, "output", kernel_early.phys_base);
  report_hex(&line, "virt", virt);
  // Zero when the kernel runs at its link address; the subtraction is unsigned, so a lower address
  // would show as a huge value.
  report_hex(&line, "delta", virt - kernel_link_virt);
  report_hex(&line, "rsi", reinterpret_cast<u64>(bp));
  report_emit(&line, report_serial);
}

void report_relocs(verdict *v) {
  reloc_canary_result r = check_reloc_canaries();
  report_line line;
  report_begin(&line, "reloc");
  report_text(&line, "list64", ok_bad(r.list64));
  report_text(&line, "list32", ok_bad(r.list32));
  report_text(&line, "inverse", ok_bad(r.inverse));
  report_text(&line, "table", ok_bad(r.table));
  report_emit(&line, report_serial);
  // One bad canary is enough to fail, but the line is already out by then and shows the state of
  // all four.
  if (!(r.list64 && r.list32 && r.inverse && r.table)) v->fail("reloc");
}

void report_header(const boot_params *bp, verdict *v) {
  const setup_header &hdr = bp->hdr;
  char magic[5];
  u32 header = hdr.header;
  for (u32 i = 0; i < 4; ++i) {
    char c = static_cast<char>(header >> (8 * i));
    magic[i] = (c > ' ' && c < 0x7f) ? c : '?';
  }
  magic[4] = 0;
  report_line line;
  report_begin(&line, "hdr");
  report_text(&line, "magic", magic);
  report_hex(&line, "version", hdr.version);
  report_hex(&line, "loadflags", hdr.loadflags);
  report_hex(&line, "xloadflags", hdr.xloadflags);
  report_hex(&line, "init_size", hdr.init_size);
  report_emit(&line, report_serial);
  // The UEFI PE entry builds the record from zero: no header was copied.
  const u32 loader = bp->efi_info.efi_loader_signature;
  // Only an all-zero magic is excused, and only with an EFI loader signature; any other wrong
  // value fails the run even on the UEFI road.
  const bool uefi_built = header == 0 && (loader == efi_loader_signature_64 || loader == efi_loader_signature_32);
  if (header != setup_header_magic && !uefi_built) v->fail("hdr");
}

void report_cmdline(const boot_params *bp) {
  u64 address = boot_params_cmd_line_ptr(bp);
  u64 length = 0;
  u32 crc = 0;
  // The text is touched only when early setup mapped it. Otherwise length and checksum stay 0,
  // which looks like an empty command line unless "outside" is also printed.
  if (address != 0 && kernel_early.cmdline_mapped) {
    auto *text = reinterpret_cast<const char *>(address);
    // Stops at cmdline_scan_limit when no NUL comes earlier, and the checksum then covers just
    // that part.
    length = kstrnlen(text, cmdline_scan_limit);
    crc = crc32_update(0, reinterpret_cast<const u8 *>(text), length);
  }
  report_line line;
  report_begin(&line, "cmdline");
  report_dec(&line, "len", length);
  report_hex(&line, "crc32", crc);
  if (kernel_early.cmdline_outside) report_dec(&line, "outside", 1);
  report_emit(&line, report_serial);
}

void report_e820(const boot_params *bp) {
  u32 count = boot_params_e820_count(bp);
  report_line line;
  report_begin(&line, "e820");
  report_dec(&line, "count", count);
  report_emit(&line, report_serial);
  // Entries are printed in table order, with no sorting or merging, after the line that gives
  // their count.
  for (u32 i = 0; i < count; ++i) {
    const boot_e820_entry &e = bp->e820_table[i];
    report_line entry;
    report_begin_indexed(&entry, "e820", i);
    report_hex(&entry, "addr", e.addr);
    report_hex(&entry, "size", e.size);
    report_dec(&entry, "type", e.type);
    report_emit(&entry, report_serial);
  }
}

void report_initrd(const boot_params *bp) {
  u64 address = boot_params_ramdisk_image(bp);
  u64 size = boot_params_ramdisk_size(bp);
  u32 crc = 0;
  if (address == 0 || size == 0) {
    // An address without a size, or a size without an address, counts as no initrd, so both are
    // printed as 0.
    address = size = 0;
  } else if (kernel_early.initrd_mapped) {
    // An image that is present but not mapped keeps its address and size in the report and shows a
    // checksum of 0.
    crc = crc32_update(0, reinterpret_cast<const u8 *>(address), size);
  }
  report_line line;
  report_begin(&line, "initrd");
  report_hex(&line, "addr", address);
  report_hex(&line, "size", size);
  report_hex(&line, "crc32", crc);
  if (kernel_early.initrd_outside) report_dec(&line, "outside", 1);
  report_emit(&line, report_serial);
}

void report_acpi(const boot_params *bp, verdict *v) {
  u64 rsdp = bp->acpi_rsdp_addr;
  // The order matters: rsdp_valid reads through the pointer, so the zero and mapped tests must
  // come before it.
  bool valid = rsdp != 0 && kernel_early.rsdp_mapped && rsdp_valid(rsdp);
  report_line line;
  report_begin(&line, "acpi");
  report_hex(&line, "rsdp", rsdp);
  report_dec(&line, "valid", valid);
  if (kernel_early.rsdp_outside) report_dec(&line, "outside", 1);
  report_emit(&line, report_serial);
  // A missing RSDP is no failure; one that was given but is unmapped or invalid is.
  if (rsdp != 0 && !valid) v->fail("acpi");
}

void report_firmware(const boot_params *bp) {
  const efi_info &efi = bp->efi_info;
  const char *signature = efi.efi_loader_signature == efi_loader_signature_64   ? "EL64"
                          : efi.efi_loader_signature == efi_loader_signature_32 ? "EL32"
                                                                         : "none";
  report_line line;
  report_begin(&line, "efi");
  report_text(&line, "signature", signature);
  // Addresses come as two 32-bit halves, low half first in the call: 0x7f000000 with a high half
  // of 1 is 0x17f000000.
  report_hex(&line, "systab", u64_from_halves(efi.efi_systab, efi.efi_systab_hi));
  report_hex(&line, "memmap", u64_from_halves(efi.efi_memmap, efi.efi_memmap_hi));
  report_hex(&line, "memmap_size", efi.efi_memmap_size);
  report_hex(&line, "desc_size", efi.efi_memdesc_size);
  report_emit(&line, report_serial);

  // The same line object serves again, which works because the previous line has already been
  // emitted.
  report_begin(&line, "secure_boot");
  report_dec(&line, "value", bp->secure_boot);
  report_emit(&line, report_serial);
  report_begin(&line, "paging");
  // Reads the live control register, so this tells whether five-level paging is in use, not
  // whether the CPU offers it.
  report_dec(&line, "la57", (read_cr4() & x86_cr4_la57) ? 1 : 0);
  report_emit(&line, report_serial);
  report_begin(&line, "cc_blob");
  report_hex(&line, "address", bp->cc_blob_address);
  report_emit(&line, report_serial);
}

void report_setup_data(const boot_params *bp, verdict *v) {
  u64 node = bp->hdr.setup_data;
  u32 roms = 0;
  // Follows the list only as far as early setup mapped it, since reading a node beyond that count
  // could fault.
  for (u32 i = 0; i < kernel_early.setup_data_mapped; ++i) {
    auto *sd = reinterpret_cast<const setup_data *>(node);
    report_line line;
    report_begin_indexed(&line, "setup_data", i);
    report_hex(&line, "type", sd->type);
    report_dec(&line, "len", sd->len);
    report_emit(&line, report_serial);
    // roms counts PCI nodes alone: if nodes 1 and 3 are PCI, they are reported as ROMs 0 and 1.
    if (sd->type == SETUP_PCI) report_pci_rom(sd, roms++);
    node = sd->next;
  }
  // A full walk ends on a next of 0. With three nodes and two mapped, node still holds the third's
  // address here and the run fails.
  if (node != 0) v->fail("setup_data");
}

}  // namespace

// The serial port is set up first because the reports go out through it, and the IDT next so that
// a fault in a later step still ends in a report. Checks that fail only mark the verdict, so the
// remaining lines are printed all the same.
extern "C" [[noreturn]] void kernel_main(const boot_params *bp) {
  serial_init();
  idt_init();
  percpu_init();
  verdict v;
  report_entry(bp);
  report_relocs(&v);
  // Checked after the relocations, so a relocation failure takes precedence as the reason.
  if (kernel_early.tables.refused != 0) v.fail("paging");
  report_header(bp, &v);
  report_cmdline(bp);
  report_e820(bp);
  report_initrd(bp);
  report_acpi(bp, &v);
  report_firmware(bp);
  report_efi_tables(bp);
  report_legacy(bp);
  report_tpm_log(bp);
  report_pci_bridges();
  report_setup_data(bp, &v);
  if (!module_boot_run(bp))
    v.fail("modules");
  report_finish(v.ok, v.reason);
}
