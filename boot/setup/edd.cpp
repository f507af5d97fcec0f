// The BIOS disk survey: EDD records of drives 0x80-0x8F and their MBR
// signatures, with the "edd=" options.
#include "boot/lib/string.h"
#include "boot/setup/bios.h"
#include "boot/setup/bios_probes.h"
#include "boot/setup/cmdline_query.h"
#include "boot/setup/console.h"
#include "boot/setup/machine.h"
#include "boot/setup/setup_state.h"
#include "orvex/setup_layout.h"

namespace orvex {
namespace {

constexpr u8 first_drive = 0x80;
constexpr u8 drive_count = 16;
constexpr u16 edd_check_in = 0x55AA;
constexpr u16 edd_check_out = 0xAA55;
constexpr u16 edd_params_length = sizeof(edd_device_params);
constexpr u32 default_sector_size = 512;
constexpr u32 mbr_signature_offset = 0x1B8;
constexpr u32 mbr_boot_flag_offset = 510;
constexpr int option_buffer = 8;

// Fills record and returns true if the drive supports the EDD extensions. The caller passes it
// zeroed, so geometry that the BIOS does not deliver stays 0.
bool edd_record(u8 drive, edd_info *record) {
  bios_regs in, out;
  bios_regs_reset(&in);
  in.ah = 0x41;
  in.bx = edd_check_in;
  in.dl = drive;
  bios_trap_call(bios_int_disk, &in, &out);
  if (bios_carry(out) || out.bx != edd_check_out)
    return false;
  record->device = drive;
  record->version = out.ah;
  record->interface_support = out.cx;

  // The BIOS reads this length to learn how much room it has, so it must be set before the call.
  record->params.length = edd_params_length;
  bios_regs_reset(&in);
  in.ah = 0x48;
  in.dl = drive;
  in.si = static_cast<u16>(setup_offset_of(&record->params));
  bios_trap_call(bios_int_disk, &in, &out);

  bios_regs_reset(&in);
  in.ah = 0x08;
  in.dl = drive;
  // The reset pointed ES at the setup's own segment; this call gets a null ES:DI instead.
  in.es = 0;
  in.di = 0;
  bios_trap_call(bios_int_disk, &in, &out);
  if (!bios_carry(out)) {
    // The top two bits of CL are cylinder bits 8 and 9, and multiplying by 4 moves them there. CH
    // 0xFF with CL 0xFF gives cylinder 1023 and 63 sectors.
    record->legacy_max_cylinder = static_cast<u16>(out.ch + (out.cl & 0xC0) * 4);
    record->legacy_max_head = out.dh;
    record->legacy_sectors_per_track = out.cl & 0x3F;
  }
  return true;
}

// The sector buffer: the first sector-aligned linear address past the setup
// image, which must end inside the setup heap (never over the live stack).
void mbr_signature(u8 drive, u32 sector_size) {
  const u32 linear_end = u32{setup_segment()} * 16 + setup_image_end;
  // With segment 0x9000, image end 0x4A10 and 512-byte sectors, 0x94A10 rounds up to 0x94C00,
  // which is offset 0x4C00. sector_size must not be 0.
  const u32 linear = (linear_end + sector_size - 1) / sector_size * sector_size;
  const u32 buffer = linear - u32{setup_segment()} * 16;
  if (!(setup_boot_params.hdr.loadflags & loadflags_can_use_heap) || buffer + sector_size > setup_heap_end)
    return;
  u8 *const bytes = static_cast<u8 *>(setup_pointer_at(buffer));
  // Cleared so that data from the previous drive cannot pass for this one's if the BIOS reports
  // success without storing anything.
  memset(bytes, 0, sector_size);
  bios_regs in, out;
  bios_regs_reset(&in);
  // Reads one sector: cylinder 0, head 0, sector 1, into ES:BX, with ES left as the setup's
  // segment.
  in.ax = 0x0201;
  in.cx = 1;
  in.dh = 0;
  in.dl = drive;
  in.bx = static_cast<u16>(buffer);
  bios_trap_call(bios_int_disk, &in, &out);
  if (bios_carry(out))
    return;
  const u8 index = drive - first_drive;
  memcpy(&setup_boot_params.edd_mbr_sig_buffer[index], bytes + mbr_signature_offset, sizeof(u32));
  u16 flag;
  memcpy(&flag, bytes + mbr_boot_flag_offset, sizeof(flag));
  // The entry count covers the highest drive with a valid boot flag, not the number of such
  // drives: 0x80 and 0x82 alone give 3.
  if (flag == boot_flag_signature)
    setup_boot_params.edd_mbr_sig_buf_entries = static_cast<u8>(index + 1);
}

bool same(const char *a, const char *b) { return strcmp(a, b) == 0; }

}  // namespace

// Both stages run by default. "skipmbr" and "skip" leave out the signatures, while "off" ends the
// survey before any disk call.
void edd_disk_survey() {
  bool probe = true, mbr = true;
  char value[option_buffer];
  if (setup_cmdline_value("edd", value, sizeof(value)) > 0) {
    if (same(value, "skipmbr") || same(value, "skip"))
      mbr = false;
    else if (same(value, "off"))
      probe = false;
  }
  // The flag's -1 for an unreadable command line counts as quiet too.
  const bool quiet = setup_cmdline_flag("quiet") != 0;
  if (!probe)
    return;
  if (!quiet)
    text_print("Probing EDD (edd=off to disable)... ");
  for (u32 n = 0; n < drive_count; ++n) {
    const u8 drive = static_cast<u8>(first_drive + n);
    edd_info record;
    memset(&record, 0, sizeof(record));
    const bool made = edd_record(drive, &record);
    if (made && setup_boot_params.eddbuf_entries < boot_edd_max_entries)
      setup_boot_params.eddbuf[setup_boot_params.eddbuf_entries++] = record;
    // The signature is read even for drives without an EDD record; those, and records reporting a
    // sector size of 0, use 512 bytes.
    if (mbr)
      mbr_signature(drive, (made && record.params.bytes_per_sector) ? record.params.bytes_per_sector
                                                                     : default_sector_size);
  }
  if (!quiet)
    text_print("ok\n");
}

}  // namespace orvex
