/*
 * Prints fields of boot_params to the serial report as they stand and takes no verdict, so odd
 * values here do not fail the run. report_legacy fixes the order of the lines and calls the disk
 * and screen helpers between its own. Tables are printed as indexed lines, with the loops held to
 * the size of the arrays in boot_params.
 */
#include "kernel/legacy_report.h"

#include "kernel/report.h"
#include "kernel/report_line.h"

namespace orvex::kernel {
namespace {

void report_disks(const boot_params *bp) {
  report_line line;
  report_begin(&line, "edd");
  // Both totals are the raw counts from the record, so they can be larger than the number of
  // indexed lines that follow.
  report_dec(&line, "count", bp->eddbuf_entries);
  report_dec(&line, "mbr", bp->edd_mbr_sig_buf_entries);
  report_emit(&line, report_serial);
  // Without this limit a count beyond the array would make the loop read past eddbuf.
  const u32 count = bp->eddbuf_entries < boot_edd_max_entries ? bp->eddbuf_entries : boot_edd_max_entries;
  for (u32 i = 0; i < count; ++i) {
    const edd_info &e = bp->eddbuf[i];
    report_begin_indexed(&line, "edd", i);
    report_hex(&line, "device", e.device);
    report_hex(&line, "version", e.version);
    report_dec(&line, "sectors", e.params.number_of_sectors);
    report_dec(&line, "sector_size", e.params.bytes_per_sector);
    report_dec(&line, "heads", e.legacy_max_head);
    report_dec(&line, "cylinders", e.legacy_max_cylinder);
    report_emit(&line, report_serial);
  }
  // Signatures have a count and limit of their own, so there may be more or fewer "mbr" lines than
  // "edd" lines.
  const u32 sigs =
      bp->edd_mbr_sig_buf_entries < boot_edd_mbr_sig_max_entries ? bp->edd_mbr_sig_buf_entries : boot_edd_mbr_sig_max_entries;
  for (u32 i = 0; i < sigs; ++i) {
    report_begin_indexed(&line, "mbr", i);
    report_hex(&line, "sig", bp->edd_mbr_sig_buffer[i]);
    report_emit(&line, report_serial);
  }
}

void report_screen(const boot_params *bp) {
  const screen_info &s = bp->screen_info;
  report_line line;
  report_begin(&line, "screen");
  // The mode comes from the setup header; the rest of the line comes from screen_info.
  report_hex(&line, "mode", bp->hdr.vid_mode);
  report_dec(&line, "cols", s.orig_video_cols);
  report_dec(&line, "lines", s.orig_video_lines);
  report_hex(&line, "isvga", s.orig_video_isVGA);
  // A UEFI frame buffer may lie above 4 GiB.
  const u32 high = (s.capabilities & video_capability_64bit_base) ? s.ext_lfb_base : 0;
  // The upper half counts only when the capability bit is set: a low half of 0x80000000 and an
  // upper half of 1 give 0x180000000, or 0x80000000 without the bit.
  report_hex(&line, "lfb_base", u64_from_halves(s.lfb_base, high));
  report_hex(&line, "lfb_size", s.lfb_size);
  report_dec(&line, "depth", s.lfb_depth);
  report_dec(&line, "width", s.lfb_width);
  report_dec(&line, "height", s.lfb_height);
  report_dec(&line, "line_length", s.lfb_linelength);
  report_dec(&line, "red_pos", s.red_pos);
  report_dec(&line, "red_size", s.red_size);
  report_dec(&line, "green_pos", s.green_pos);
  report_dec(&line, "green_size", s.green_size);
  report_dec(&line, "blue_pos", s.blue_pos);
  report_dec(&line, "blue_size", s.blue_size);
  report_dec(&line, "rsvd_pos", s.rsvd_pos);
  report_dec(&line, "rsvd_size", s.rsvd_size);
  report_hex(&line, "capabilities", s.capabilities);
  report_emit(&line, report_serial);
}

}  // namespace

void report_legacy(const boot_params *bp) {
  report_line line;
  report_begin(&line, "memk");
  report_dec(&line, "alt", bp->alt_mem_k);
  // This size sits in screen_info, while the alternative one is a field of boot_params itself.
  report_dec(&line, "ext", bp->screen_info.ext_mem_k);
  report_emit(&line, report_serial);
  report_disks(bp);
  report_screen(bp);
  // The helpers use line objects of their own, so this one is free again after the "memk" line was
  // emitted.
  report_begin(&line, "ist");
  report_hex(&line, "signature", bp->ist_info.signature);
  report_emit(&line, report_serial);
  report_begin(&line, "loader");
  report_hex(&line, "type", bp->hdr.type_of_loader);
  report_emit(&line, report_serial);
}

}  // namespace orvex::kernel
