// unpack_kernel_payload over mutated input: either a gzip member as it comes,
// or an ELF file plus trailer that the harness compresses first (so that the
// placement and relocation checks see well-formed streams). Only the
// unpacker's own messages may come out; ASan catches any access outside the
// output area, which is allocated at its exact size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "boot/common/boot_heap.h"
#include "boot/common/unpack.h"
#include "orvex/elf.h"
#include "tests/support/kernel_payload_builder.h"

namespace {

using namespace orvex;

constexpr u32 max_output = 1u << 20;

struct fatal_exit {};

const char *const known_messages[] = {
    unpack_msg_no_output, unpack_msg_no_stream, unpack_msg_no_workspace, unpack_msg_not_gzip,
    unpack_msg_header_error, unpack_msg_read_error, unpack_msg_uncompression, unpack_msg_inflater_init,
    unpack_msg_not_elf, unpack_msg_no_phdrs, unpack_msg_bad_align, unpack_msg_reloc32,
    unpack_msg_reloc32_inverse, unpack_msg_reloc64, unpack_msg_phdrs_outside, unpack_msg_segment_outside,
    unpack_msg_entry_outside, unpack_msg_trailer_unterminated,
};

int error_calls;

void require_known(const char *message) {
  for (const char *known : known_messages) {
    if (std::string_view(known) == message) return;
  }
  std::abort();
}

void on_error(const char *message) {
  require_known(message);
  ++error_calls;
}

void on_fatal(const char *message) {
  require_known(message);
  throw fatal_exit{};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 4) return 0;
  const u8 mode = data[0];
  u32 requested = (static_cast<u32>(data[1]) << 8 | data[2]) * 16 + 64;
  const u64 deltas[] = {0, 0x20'0000, 0x1'0000'0000, 0xffff'ffff'ffe0'0000};
  const u64 delta = deltas[data[3] & 3];
  data += 4;
  size -= 4;

  test::bytes member;
  u32 output_size;
  if (mode & 1) {
    test::bytes inflated(data, data + std::min<size_t>(size, max_output));
    // Help past the magic, so that mutations land in the program headers.
    if ((mode & 4) && inflated.size() >= sizeof(elf_magic)) std::memcpy(inflated.data(), elf_magic, sizeof(elf_magic));
    member = test::gzip_member(inflated);
    output_size = static_cast<u32>(inflated.size());
  } else {
    member.assign(data, data + size);
    output_size = std::min(requested, max_output);
  }
  if (output_size == 0) return 0;
  std::vector<u8> output(output_size);

  boot_heap_reset();
  error_calls = 0;
  kernel_payload_desc desc{member.data(), static_cast<u32>(member.size()), output_size,
                           (mode & 2) ? output_size : output_size / 2};
  try {
    u64 result = unpack_kernel_payload(desc, reinterpret_cast<u64>(output.data()), kernel_link_phys + delta,
                                       on_error, on_fatal);
    // An inflation failure reports exactly once; success never reports.
    if ((result == unpack_failed) != (error_calls == 1) || error_calls > 1) std::abort();
    if (boot_heap_live_count != 0) std::abort();
    if (result != unpack_failed && result >= output_size) std::abort();
  } catch (const fatal_exit &) {
    if (error_calls != 0) std::abort();
  }
  return 0;
}
