#include "boot/common/unpack.h"

#include "boot/common/boot_heap.h"
#include "boot/common/gzip_header.h"
#include "boot/lib/string.h"
#include "orvex/elf.h"
#include "zlib.h"

namespace orvex {
namespace {

constexpr int raw_deflate_window_bits = -15;  // no wrapper, 32 KiB history

// The inflater's state and history window come from the boot heap.
voidpf heap_zalloc(voidpf, uInt items, uInt size) {
  u64 bytes = static_cast<u64>(items) * size;
  return bytes > 0x7fff'ffff ? Z_NULL : boot_heap_alloc(static_cast<s32>(bytes));
}

void heap_zfree(voidpf, voidpf block) { boot_heap_free(block); }

// Places are unaligned in general (instruction immediates).
template <typename T>
T load(u64 address) {
  T value;
  __builtin_memcpy(&value, reinterpret_cast<const void *>(address), sizeof(T));
  return value;
}

template <typename T>
void store(u64 address, T value) {
  __builtin_memcpy(reinterpret_cast<void *>(address), &value, sizeof(T));
}

// Inflates the whole member into [output, output + output_size). Returns false
// after reporting the failure once; the heap is as it was on entry either way.
bool inflate_payload(const kernel_payload_desc &payload, u64 output, unpack_error_fn error) {
  auto *stream = static_cast<z_stream *>(boot_heap_alloc(sizeof(z_stream)));
  if (stream == nullptr) {
    error(unpack_msg_no_stream);
    return false;
  }
  memset(stream, 0, sizeof(*stream));
  stream->zalloc = heap_zalloc;
  stream->zfree = heap_zfree;

  int init = inflateInit2(stream, raw_deflate_window_bits);
  if (init != Z_OK) {
    error(init == Z_MEM_ERROR ? unpack_msg_no_workspace : unpack_msg_inflater_init);
    boot_heap_free(stream);
    return false;
  }

  const char *failure = nullptr;
  u32 deflate_offset = 0;
  switch (gzip_parse_header(payload.payload, payload.input_size, &deflate_offset)) {
    case gzip_header_status::not_gzip: failure = unpack_msg_not_gzip; break;
    case gzip_header_status::header_error: failure = unpack_msg_header_error; break;
    case gzip_header_status::ok: break;
  }

  if (failure == nullptr) {
    stream->next_in = const_cast<Bytef *>(payload.payload + deflate_offset);
    stream->avail_in = payload.input_size - deflate_offset;
    stream->next_out = reinterpret_cast<Bytef *>(output);
    stream->avail_out = payload.output_size;
    stream->msg = Z_NULL;
    for (;;) {
      if (stream->avail_in == 0) {
        failure = unpack_msg_read_error;
        break;
      }
      int result = inflate(stream, Z_NO_FLUSH);
      if (result == Z_STREAM_END) {
        // A stream that ends short would leave the trailer search reading
        // bytes the inflater never wrote.
        if (stream->total_out != payload.output_size) {
          failure = unpack_msg_uncompression;
        }
        break;
      }
      if (result != Z_OK) {
        failure = unpack_msg_uncompression;
        break;
      }
    }
  }

  if (failure != nullptr) {
    error(failure);
  }
  inflateEnd(stream);
  boot_heap_free(stream);
  return failure == nullptr;
}

// Moves every PT_LOAD to output + (p_paddr - link physical address), in table
// order. Returns the end of the highest placed byte, as an offset.
u64 place_segments(u64 output, u64 output_size, const elf64_hdr &hdr, unpack_fatal_fn fatal,
                   bool *ok) {
  *ok = false;
  u64 table_size = static_cast<u64>(hdr.e_phnum) * sizeof(elf64_phdr);
  if (hdr.e_phoff > output_size || table_size > output_size - hdr.e_phoff) {
    fatal(unpack_msg_phdrs_outside);
    return 0;
  }
  auto *phdrs = static_cast<elf64_phdr *>(boot_heap_alloc(static_cast<s32>(table_size)));
  if (phdrs == nullptr) {
    fatal(unpack_msg_no_phdrs);
    return 0;
  }
  memcpy(phdrs, reinterpret_cast<const void *>(output + hdr.e_phoff), table_size);

  u64 placed_end = 0;
  for (u32 i = 0; i < hdr.e_phnum; ++i) {
    const elf64_phdr &ph = phdrs[i];
    if (ph.p_type != pt_load) {
      continue;
    }
    if (ph.p_align % load_segment_align != 0) {
      fatal(unpack_msg_bad_align);
      return 0;
    }
    u64 dest = ph.p_paddr - kernel_link_phys;
    if (ph.p_paddr < kernel_link_phys || ph.p_filesz > output_size || dest > output_size - ph.p_filesz ||
        ph.p_offset > output_size - ph.p_filesz) {
      fatal(unpack_msg_segment_outside);
      return 0;
    }
    memmove(reinterpret_cast<void *>(output + dest), reinterpret_cast<const void *>(output + ph.p_offset),
            ph.p_filesz);
    if (dest + ph.p_filesz > placed_end) {
      placed_end = dest + ph.p_filesz;
    }
  }
  boot_heap_free(phdrs);
  *ok = true;
  return placed_end;
}

enum class reloc_kind { add32, sub32, add64 };

template <reloc_kind>
struct reloc_field {
  using type = u32;
};
template <>
struct reloc_field<reloc_kind::add64> {
  using type = u64;
};

// Where the walk over the trailer is: the word it reads next, and the lowest
// address it may read (the trailer lies above every placed byte; below is
// the kernel itself).
struct trailer_walk {
  u64 word;
  u64 floor;
};

// Applies one list, from walk->word down to its terminating zero word, which
// is stepped over. Every place is checked before it is written: as an offset
// from the start of the image it must lie in [0, limit], limit being the
// highest offset at which the whole field stays inside both the relocation
// bound and the inflated data. Returns false after a fatal report.
template <reloc_kind kind>
bool apply_list(u64 output, u64 output_size, u64 reloc_bound, u64 delta, trailer_walk *walk,
                unpack_fatal_fn fatal) {
  using field = typename reloc_field<kind>::type;
  constexpr const char *message = kind == reloc_kind::add64   ? unpack_msg_reloc64
                                  : kind == reloc_kind::sub32 ? unpack_msg_reloc32_inverse
                                                              : unpack_msg_reloc32;
  const u64 limit = output_size - sizeof(field) < reloc_bound ? output_size - sizeof(field) : reloc_bound;
  const field change = static_cast<field>(delta);
  // Locals, not *walk: the stores below could alias it and force a reload.
  u64 word = walk->word;
  const u64 floor = walk->floor;
  for (; word >= floor; word -= sizeof(u32)) {
    u32 entry = load<u32>(word);
    if (entry == 0) {
      walk->word = word - sizeof(u32);
      return true;
    }
    u64 offset = reloc_place_bias + static_cast<u64>(static_cast<s64>(static_cast<s32>(entry)));
    if (offset > limit) {
      fatal(message);
      return false;
    }
    u64 place = output + offset;
    if constexpr (kind == reloc_kind::sub32) {
      store<field>(place, load<field>(place) - change);
    } else {
      store<field>(place, load<field>(place) + change);
    }
  }
  fatal(unpack_msg_trailer_unterminated);
  return false;
}

}  // namespace

u64 unpack_kernel_payload(const kernel_payload_desc &payload, u64 output, u64 virt_addr,
                          unpack_error_fn error, unpack_fatal_fn fatal) {
  if (boot_heap_start == 0) {
    boot_heap_set_bounds();
  }
  if (output == 0) {
    error(unpack_msg_no_output);
    return unpack_failed;
  }
  if (!inflate_payload(payload, output, error)) {
    return unpack_failed;
  }

  const u64 output_size = payload.output_size;
  elf64_hdr hdr;
  if (output_size < sizeof(hdr)) {
    fatal(unpack_msg_not_elf);
    return unpack_failed;
  }
  memcpy(&hdr, reinterpret_cast<const void *>(output), sizeof(hdr));
  if (memcmp(hdr.e_ident, elf_magic, sizeof(elf_magic)) != 0) {
    fatal(unpack_msg_not_elf);
    return unpack_failed;
  }
  bool placed = false;
  u64 placed_end = place_segments(output, output_size, hdr, fatal, &placed);
  if (!placed) {
    return unpack_failed;
  }
  u64 entry_offset = hdr.e_entry - kernel_link_phys;
  if (hdr.e_entry < kernel_link_phys || entry_offset >= output_size) {
    fatal(unpack_msg_entry_outside);
    return unpack_failed;
  }

  u64 delta = virt_addr - kernel_link_phys;
  if (delta == 0) {
    return entry_offset;
  }
  trailer_walk walk{output + output_size - sizeof(u32), output + placed_end};
  const u64 bound = payload.reloc_bound;
  if (!apply_list<reloc_kind::add32>(output, output_size, bound, delta, &walk, fatal) ||
      !apply_list<reloc_kind::sub32>(output, output_size, bound, delta, &walk, fatal) ||
      !apply_list<reloc_kind::add64>(output, output_size, bound, delta, &walk, fatal)) {
    return unpack_failed;
  }
  return entry_offset;
}

}  // namespace orvex
