#pragma once
// Turns the kernel proper's gzip payload into a placed and relocated kernel
// inside an area the caller chose: inflate straight into the area, move the
// loadable segments into place, apply the relocation lists for the virtual
// base. Returns the entry offset from the start of the area.
#include "orvex/kernel_link.h"
#include "orvex/types.h"

namespace orvex {

inline constexpr u64 unpack_failed = ~0ull;

// An inflation failure goes to the caller's routine, once; it may return.
using unpack_error_fn = void (*)(const char *message);
// A failure after inflation: the routine never returns.
using unpack_fatal_fn = void (*)(const char *message);

// What the build knows about the payload that the image carries.
struct kernel_payload_desc {
  const u8 *payload;
  u32 input_size;   // payload_input_size: the gzip member's length
  u32 output_size;  // payload_output_size: ELF file plus reloc_trailer
  u64 reloc_bound;  // start of text to start of the zero-initialised data
};

// Inflation messages (through `error`).
inline constexpr char unpack_msg_no_output[] = "Out of memory while allocating output buffer";
inline constexpr char unpack_msg_no_stream[] = "Out of memory while allocating z_stream";
inline constexpr char unpack_msg_no_workspace[] = "Out of memory while allocating workspace";
inline constexpr char unpack_msg_not_gzip[] = "Not a gzip file";
inline constexpr char unpack_msg_header_error[] = "header error";
inline constexpr char unpack_msg_read_error[] = "read error";
inline constexpr char unpack_msg_uncompression[] = "uncompression error";
inline constexpr char unpack_msg_inflater_init[] = "Failed to initialise the inflater";

// Placement and relocation messages (through `fatal`).
inline constexpr char unpack_msg_not_elf[] = "Kernel is not a valid ELF file";
inline constexpr char unpack_msg_no_phdrs[] = "Failed to allocate space for phdrs";
inline constexpr char unpack_msg_bad_align[] = "Alignment of LOAD segment isn't multiple of 2MB";
inline constexpr char unpack_msg_reloc32[] = "32-bit relocation outside of kernel!\n";
inline constexpr char unpack_msg_reloc32_inverse[] = "inverse 32-bit relocation outside of kernel!\n";
inline constexpr char unpack_msg_reloc64[] = "64-bit relocation outside of kernel!\n";
inline constexpr char unpack_msg_phdrs_outside[] = "Program headers outside of kernel image";
inline constexpr char unpack_msg_segment_outside[] = "LOAD segment outside of kernel image";
inline constexpr char unpack_msg_entry_outside[] = "Kernel entry point outside of kernel image";
inline constexpr char unpack_msg_trailer_unterminated[] = "Relocation lists run into the placed kernel";

// `output` is the identity-mapped area, `virt_addr` the chosen virtual base
// expressed like the link physical address (kernel_link_phys: no relocation).
// Returns the entry offset, or unpack_failed after `error` reported an
// inflation failure. The boot heap's live count is left as it was found.
u64 unpack_kernel_payload(const kernel_payload_desc &payload, u64 output, u64 virt_addr,
                          unpack_error_fn error, unpack_fatal_fn fatal);

// The image's own payload; each road passes its own routines for the
// failures during and after inflation.
u64 unpack_kernel_image(u64 output, u64 virt_addr, unpack_error_fn error, unpack_fatal_fn fatal);

}  // namespace orvex
