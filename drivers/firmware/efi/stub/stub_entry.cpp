/*
 * Carries the UEFI boot through in one straight line: check the system table, parse the command
 * line, place and unpack the kernel, fill boot_params, leave boot services and jump. A status that
 * reports failure while boot services are up goes back through efi_exit_image; once they are gone
 * the machine halts. Parsed options steer later steps through globals such as efi_opt_nokaslr and
 * efi_kaslr_blocking_option, so parsing has to precede placement. Steps that call boot services
 * belong ahead of exit_boot.
 */
#include "drivers/firmware/efi/stub/stub_entry.h"

#include "boot/coco/sev_entry_hooks.h"
#include "boot/coco/stub_coco_steps.h"
#include "boot/common/payload_facts.h"
#include "boot/common/random.h"
#include "boot/common/unpack.h"
#include "boot/lib/string.h"
#include "drivers/firmware/efi/stub/efi_call.h"
#include "drivers/firmware/efi/stub/exit_boot.h"
#include "drivers/firmware/efi/stub/firmware_vendor.h"
#include "drivers/firmware/efi/stub/initrd.h"
#include "drivers/firmware/efi/stub/memory.h"
#include "drivers/firmware/efi/stub/optional_steps.h"
#include "drivers/firmware/efi/stub/options.h"
#include "drivers/firmware/efi/stub/paging_depth.h"
#include "drivers/firmware/efi/stub/pe_entry.h"
#include "drivers/firmware/efi/stub/placement.h"
#include "drivers/firmware/efi/stub/printk.h"
#include "drivers/firmware/efi/stub/protect.h"
#include "drivers/firmware/efi/stub/random.h"
#include "drivers/firmware/efi/stub/stub_machine.h"
#include "drivers/firmware/efi/stub/utf16_text.h"
#include "orvex/efi/memory_attribute.h"
#include "orvex/x86_insn.h"

namespace orvex {

namespace {

constexpr auto apple_vendor = efi_utf16("Apple");
// The seed's low half picks the physical slot; 0 picks the first.
constexpr u64 seed_physical_half = 0xffff'ffff;
// Five letters and the NUL make 6 units of 2 bytes, 12 in all.
static_assert(sizeof(apple_vendor.units) == 12);

[[noreturn]] void fail(efi_handle_t handle, efi_status_t status) {
  efi_printk(EFI_ERR "ERROR: efi_stub_entry() failed!\n");
  efi_exit_image(handle, status);
}

void find_dxe_services() {
  void *table = efi_find_config_table(EFI_DXE_SERVICES_TABLE_GUID);
  // The table's first eight bytes are its signature; a mismatch is treated like a missing table,
  // so the global ends up null and the boot goes on.
  if (table != nullptr && *static_cast<const u64 *>(table) != EFI_DXE_SERVICES_TABLE_SIGNATURE) {
    efi_printk(EFI_WARN "WARNING: Ignoring DXE services table: invalid signature\n");
    table = nullptr;
  }
  efi_dxe_services_table = table;
}

void find_memory_attribute_protocol() {
  void *protocol = nullptr;
  if (efi_bs_call(locate_protocol, &EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr, &protocol) != EFI_SUCCESS)
    protocol = nullptr;
  // Null records that the protocol is absent, which is not an error here.
  efi_memattr_protocol = protocol;
}

// The seed: its high half picks the virtual offset, its low half the
// physical slot (0, the first slot, when physical randomisation is off).
u64 randomise(boot_params *bp, u64 *virtual_offset) {
  u64 seed = 0;
  efi_rng_fill(sizeof seed, &seed);
  // Mixing by XOR onto a zeroed seed means that the second source still decides the value if the
  // firmware filled in nothing.
  seed ^= kaslr_get_random_long("EFI");
  *virtual_offset = efi_virtual_offset(seed, kernel_payload_facts_get().kernel_extent_size);
  if (efi_is_old_ami_firmware()) {
    efi_printk(EFI_DEBUG "DEBUG: AMI firmware v2.0 or older detected - disabling physical KASLR\n");
    // The virtual offset was already taken from the full seed, so only the physical choice is
    // lost: 0x12345678'9abcdef0 becomes 0x12345678'00000000.
    seed &= ~seed_physical_half;
  } else if (efi_kaslr_blocking_option != nullptr) {
    efi_printk(EFI_INFO "%s detected on the kernel command line - disabling physical KASLR\n",
               efi_kaslr_blocking_option);
    seed &= ~seed_physical_half;
  }
  // Set even when the low half was cleared, since the virtual offset still came from the seed.
  bp->hdr.loadflags |= loadflags_kaslr;
  return seed;
}

bool is_apple_firmware() {
  return efi_firmware_vendor_is(apple_vendor);
}

void publish_initrd(boot_params *bp, const orvex_efi_initrd *initrd) {
  // Without an initrd from the firmware side, the ramdisk fields a loader may have filled stay as
  // they are.
  if (initrd == nullptr || initrd->size == 0)
    return;
  boot_params_set_ramdisk_image(bp, initrd->base);
  boot_params_set_ramdisk_size(bp, initrd->size);
}

}  // namespace

void efi_stub_entry(efi_handle_t handle, u64 system_table, boot_params *bp) {
  boot_params_ptr = bp;
  // Stored before the signature test because that test already reads through this global.
  efi_system_table = system_table;
  // A table that fails its check cannot be trusted for Exit either.
  if (efi_table_attr(efi_system_table, efi_system_table, hdr.signature) != EFI_SYSTEM_TABLE_SIGNATURE)
    boot_halt_forever_cli();

  // Comes after the table check, as the message and the exit both need a working system table.
  const u64 unsupported = sev_unsupported_feature_bits(sev_read_status_msr());
  if (unsupported != 0) {
    efi_printk(EFI_ERR "ERROR: Unsupported SEV-SNP features detected: 0x%llx\n", unsupported);
    efi_exit_image(handle, EFI_UNSUPPORTED);
  }

  find_dxe_services();
  find_memory_attribute_protocol();

  efi_status_t status = efi_setup_5level_paging();
  if (status != EFI_SUCCESS) {
    efi_printk(EFI_ERR "ERROR: efi_setup_5level_paging() failed!\n");
    fail(handle, status);
  }

  const char *cmdline = static_cast<const char *>(efi_pointer(boot_params_cmd_line_ptr(bp)));
  efi_kaslr_blocking_option = efi_find_kaslr_blocking_option(cmdline);
  status = efi_parse_stub_options(cmdline);
  if (status != EFI_SUCCESS) {
    efi_printk(EFI_ERR "ERROR: Failed to parse options\n");
    fail(handle, status);
  }
  // Zero or a negative value leaves the flag as the loader set it.
  if (efi_opt_mem_encrypt > 0)
    bp->hdr.xloadflags |= xlf_mem_encryption;

  const kernel_payload_facts payload = kernel_payload_facts_get();
  const u64 alloc_size = kernel_area_size(payload);
  // With nokaslr these two defaults stand: no relocation, and seed 0 for the first slot.
  u64 virtual_offset = efi_kernel_default_offset;
  u64 seed = 0;
  if (!efi_opt_nokaslr)
    seed = randomise(bp, &virtual_offset);

  u64 output = 0;
  // The cast keeps the seed's low half, the physical part. On 32-bit firmware the upper limit is 4
  // GiB - 1.
  status = efi_alloc_random_slot(alloc_size, efi_kernel_alignment, &output, static_cast<u32>(seed),
                                 EfiLoaderCode, efi_kernel_min_addr,
                                 efi_is_64bit() ? efi_alloc_max_64 : efi_alloc_max_32);
  if (status != EFI_SUCCESS) {
    efi_printk(EFI_ERR "ERROR: Failed to decompress kernel\n");
    fail(handle, status);
  }

  const u64 entry =
      unpack_kernel_image(output, virtual_offset, efi_decompress_error, efi_decompress_fatal);
  // The pages go back to the firmware with the same size they were requested with, before control
  // returns to it.
  if (entry == unpack_failed) {
    efi_free_pages(alloc_size, output);
    efi_printk(EFI_ERR "ERROR: Failed to decompress kernel\n");
    fail(handle, EFI_LOAD_ERROR);
  }

  // Has to follow unpacking, which writes into this range.
  status = efi_protect_range_rx(output, payload.kernel_text_extent);
  if (status != EFI_SUCCESS) {
    efi_printk(EFI_ERR "ERROR: Failed to decompress kernel\n");
    fail(handle, status);
  }

  orvex_efi_initrd *initrd = nullptr;
  status = efi_load_and_publish_initrd(efi_loaded_image, bp->hdr.initrd_addr_max, efi_alloc_max_64, &initrd);
  if (status != EFI_SUCCESS)
    fail(handle, status);
  publish_initrd(bp, initrd);

  // A mode that an earlier boot stage recorded is kept; the firmware is asked only when none was.
  if (bp->secure_boot == efi_secureboot_mode_unset)
    bp->secure_boot = efi_query_secureboot_mode();
  efi_install_random_seed();
  efi_install_tpm_event_log();

  // Clearing first keeps a loader's old values out of fields that efi_setup_graphics does not set.
  memset(&bp->screen_info, 0, sizeof bp->screen_info);
  efi_setup_graphics(&bp->screen_info);
  efi_setup_pci_roms(bp);
  if (is_apple_firmware())
    efi_apple_quirks(bp);
  efi_allow_unaccepted_memory();

  // Tells the two kinds of exit_boot failure apart: false means that the firmware can still print
  // and take the image back.
  bool left = false;
  status = exit_boot(handle, bp, &left);
  if (status != EFI_SUCCESS) {
    // Without boot services there is nobody to report to or return to.
    if (left)
      boot_halt_forever_cli();
    efi_printk(EFI_ERR "ERROR: exit_boot() failed!\n");
    fail(handle, status);
  }

  sev_init_guest_state(bp);
  efi_switch_paging_depth();
  // The unpacker returns the entry as an offset into the output: output 0x1000000 and entry 0x200
  // give 0x1000200.
  efi_stub_enter_kernel(output + entry, bp);
}

}  // namespace orvex
