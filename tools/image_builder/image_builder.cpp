/*
 * Joins a real-mode part and a linked protected-mode ELF into one bootable file that is both a
 * Linux boot-protocol image and an EFI PE application. build_image reads the symbols and checks
 * the link's layout, flattens the loaded sections, checks the payload and kernel_info in those
 * bytes, and derives an image_layout. Only then does it fill the file: real-mode bytes, headers,
 * protected-mode bytes and last a CRC over everything before it. The checks build on one another,
 * so their order matters, and the first one to fail ends the build with a message.
 */
#include "tools/image_builder/image_builder.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "orvex/kernel_info.h"
#include "orvex/kernel_init_size.h"
#include "orvex/pe_image.h"
#include "orvex/round.h"
#include "orvex/setup_header.h"
#include "orvex/setup_layout.h"
#include "tools/image_builder/elf_reader.h"
#include "tools/image_builder/image_crc32.h"

namespace orvex::image_builder {
namespace {

constexpr u16 elf_type_dyn = 3;
constexpr u32 sht_dynamic = 6;
constexpr u32 sht_rel = 9;
// The third byte is the compression method, 8 for deflate, so a gzip header naming another method
// is refused too.
constexpr u8 gzip_magic[3] = {0x1F, 0x8B, 0x08};
constexpr u32 gzip_isize_bytes = 4;
constexpr u32 crc_bytes = 4;
constexpr u32 linker_version_major = 2;
constexpr u32 linker_version_minor = 20;
constexpr u16 image_version_major = 3;
constexpr u32 setup_code_offset = setup_code_start;  // 0x26C
// The capabilities of the protected-mode entries (a running kernel may start
// the image again through them, handing on the firmware's records); the EFI
// handover bits are added for the handover entries the image carries.
constexpr u16 image_xloadflags =
    xlf_kernel_64 | xlf_can_be_loaded_above_4g | xlf_efi_restartable | xlf_5level | xlf_5level_enabled;

// Does no bounds check: the file must already have its full size. The value goes out as it lies in
// memory, so the fields have the host's byte order.
template <typename T>
void put(std::vector<u8> *file, u64 offset, const T &value) {
  std::memcpy(file->data() + offset, &value, sizeof(T));
}

// Symbol values from the ELF. check_layout insists that head is 0, so they serve directly as
// offsets into the flattened part. handover32 and handover64 mean something only when has_handover
// is set.
struct symbols {
  u64 head, entry32, entry64, payload, payload_size, text, data, edata, bss, end, kernel_info, efi64, efi32;
  bool has_handover;
  u64 handover32, handover64;
};

bool fail(std::string *error, const std::string &message) {
  *error = message;
  return false;
}

// Fills s through a table of name and destination pairs; the first missing name ends the search.
// Two of the names come from the inputs, so they must match the entry symbols the part was linked
// with.
bool find_symbols(const elf_file &elf, const image_inputs &in, symbols *s, std::string *error) {
  struct wanted {
    const char *name;
    u64 *value;
  } list[] = {{"_head", &s->head},
              {"boot_entry32", &s->entry32},
              {"boot_entry64", &s->entry64},
              {"kernel_payload", &s->payload},
              {"_text", &s->text},
              {"_data", &s->data},
              {"_edata", &s->edata},
              {"_bss", &s->bss},
              {"_end", &s->end},
              {"image_kernel_info", &s->kernel_info},
              {in.pe_entry_symbol.c_str(), &s->efi64},
              {in.compat_entry_symbol.c_str(), &s->efi32}};
  for (const wanted &w : list) {
    auto found = elf_find_symbol(elf, w.name);
    if (!found) return fail(error, std::string("the protected-mode part has no symbol ") + w.name);
    *w.value = found->value;
    // The payload is the one symbol whose ELF size is used too, so its definition must carry a
    // size; check_payload compares that with the build's figure.
    if (w.value == &s->payload) s->payload_size = found->size;
  }
  s->has_handover = !in.handover_entry_symbol.empty();
  if (s->has_handover) {
    auto found = elf_find_symbol(elf, in.handover_entry_symbol);
    if (!found) return fail(error, "the protected-mode part has no symbol " + in.handover_entry_symbol);
    s->handover32 = found->value;
    // The boot protocol has one handover offset field, and 64-bit loaders add a fixed distance to
    // it. Only the 32-bit address is therefore looked up, and the code there must keep the 64-bit
    // entry at that distance.
    s->handover64 = found->value + efi_handover_64_offset;
  } else if (in.handover_32_works) {
    return fail(error, "a 32-bit handover entry is advertised without a handover entry");
  }
  return true;
}

// The link must need no fix-up at run time: no dynamic relocations, no
// dynamic section, and a position-independent file type.
bool check_position_independent(const elf_file &elf, std::string *error) {
  if (elf.header.e_type != elf_type_dyn)
    return fail(error, "the protected-mode part is not linked position independent");
  for (const elf_section &s : elf.sections) {
    const elf64_shdr &h = s.header;
    // Only allocated relocation sections count: those would have to be applied at run time, while
    // unallocated ones are never loaded.
    if ((h.sh_type == sht_rela || h.sh_type == sht_rel) && (h.sh_flags & shf_alloc) && h.sh_size != 0)
      return fail(error, "the protected-mode part has dynamic relocations (" + s.name + ")");
    if (h.sh_type == sht_dynamic && h.sh_size != 0)
      return fail(error, "the protected-mode part has a dynamic section");
  }
  return true;
}

// Has to pass before elf_flatten and the content checks, which take the order of these regions for
// granted. The order is payload, code, data, end of the copied bytes, zeroed data, end of memory.
bool check_layout(const elf_file &elf, const symbols &s, std::string *error) {
  if (s.head != 0 || s.entry32 != s.head) return fail(error, "boot_entry32 does not open the protected-mode part at 0");
  if (s.entry64 - s.entry32 != boot_entry64_offset) return fail(error, "boot_entry64 is not 0x200 bytes after boot_entry32");
  if (s.data % pe_section_alignment != 0) return fail(error, ".data does not start on a 4 KiB boundary");
  if (!(s.payload < s.text && s.text <= s.data && s.data <= s.edata && s.edata < s.bss && s.bss <= s.end))
    return fail(error, "the regions of the protected-mode part are out of order");
  if (s.end % pe_section_alignment != 0) return fail(error, "the image's memory does not end on a 4 KiB boundary");
  for (const elf_section &sec : elf.sections) {
    const elf64_shdr &h = sec.header;
    if (!(h.sh_flags & shf_alloc) || h.sh_size == 0) continue;
    // Bytes below _edata come from the file and memory above it does not, so zeroed sections must
    // start at or after _edata and sections with contents must end by it.
    if (h.sh_type == sht_nobits && h.sh_addr < s.edata)
      return fail(error, "zeroed section " + sec.name + " lies in the copied range");
    if (h.sh_type != sht_nobits && h.sh_addr + h.sh_size > s.edata)
      return fail(error, "section " + sec.name + " lies beyond the copied range");
    if (h.sh_addr + h.sh_size > s.end) return fail(error, "section " + sec.name + " lies beyond _end");
  }
  return true;
}

// The reads from part stay in range because the payload ends by _text, which check_layout has
// placed at or below _edata, the size of part.
bool check_payload(const std::vector<u8> &part, const symbols &s, const payload_facts &p, std::string *error) {
  if (s.payload_size != p.payload_input_size)
    return fail(error, "the embedded payload is " + std::to_string(s.payload_size) + " bytes, the build measured " +
                           std::to_string(p.payload_input_size));
  // The smallest size accepted is 3 + 4 = 7 bytes, so the magic at the front and the length at the
  // back cannot share bytes.
  if (s.payload_size < sizeof(gzip_magic) + gzip_isize_bytes || s.payload + s.payload_size > s.text)
    return fail(error, "the payload does not lie between the entries and the code");
  if (std::memcmp(part.data() + s.payload, gzip_magic, sizeof(gzip_magic)) != 0)
    return fail(error, "the payload is not a gzip member");
  u32 isize;
  // A gzip member ends with its uncompressed length modulo 2^32, little-endian. Comparing it
  // catches a payload that does not belong to the measured sizes.
  std::memcpy(&isize, part.data() + s.payload + s.payload_size - gzip_isize_bytes, sizeof(isize));
  if (isize != p.payload_output_size) return fail(error, "the payload's inflated length disagrees with the build");
  return true;
}

// Copies the structure out instead of pointing into part, so its offset needs no alignment. Both
// lengths must equal the structure's size, so this image can carry no variable data after it.
bool check_kernel_info(const std::vector<u8> &part, const symbols &s, std::string *error) {
  if (s.kernel_info + sizeof(kernel_info) > s.edata) return fail(error, "kernel_info lies outside the copied range");
  kernel_info ki;
  std::memcpy(&ki, part.data() + s.kernel_info, sizeof(ki));
  if (ki.magic != kernel_info_magic || ki.header_length != sizeof(kernel_info) || ki.total_length != sizeof(kernel_info))
    return fail(error, "kernel_info does not hold its magic and lengths");
  return true;
}

// The inflater writes from the output up while it reads the payload in the
// copy at the top of the init_size area: check the constraints on the real
// offsets, whatever rule produced init_size.
bool check_init_size(const image_layout &l, const payload_facts &p, std::string *error) {
  // Where the copy begins, counted from the output address: with init_size 0x3000000 and extent
  // 0x1000000 it is 0x2000000. If init_size is the smaller, the subtraction wraps, but the next
  // line returns before copy is used.
  const u64 copy = u64{l.init_size} - l.extent;
  if (l.init_size < l.extent) return fail(error, "init_size is below the image's extent");
  if (l.init_size < kernel_needed_size(p.payload_output_size, p.kernel_extent_size))
    return fail(error, "init_size does not hold what the decompression needs at the output");
  if (copy + l.payload_offset < p.payload_inflate_overrun)
    return fail(error, "the inflater would overtake the payload it reads");
  // Inflated data fills [0, payload_output_size) from the output, so it may overwrite the copy's
  // payload, already read by then, but must stop before the code that is still running.
  if (copy + l.code_offset < p.payload_output_size)
    return fail(error, "the inflated data would reach the copy's code");
  return true;
}

// Describes the file to an EFI loader as four sections whose file offset equals their address in
// the image. The file must already be at full size, and l and s must have passed the checks in
// build_image.
void write_pe_headers(std::vector<u8> *file, const image_layout &l, const symbols &s) {
  dos_header dos{};
  dos.e_magic = dos_magic;
  dos.marker = dos_marker_value;
  dos.e_lfanew = pe_header_offset;
  put(file, 0, dos);
  put(file, pe_header_offset, pe_signature);

  coff_file_header coff{};
  coff.Machine = coff_machine_x86_64;
  coff.NumberOfSections = pe_section_count;
  coff.NumberOfSymbols = 1;
  coff.SizeOfOptionalHeader = sizeof(pe32plus_optional_header);
  coff.Characteristics = coff_characteristics_image;
  // The 4 skips the PE signature, which the COFF header follows directly.
  put(file, pe_header_offset + 4, coff);

  // .text runs from the start of the protected-mode part to _data, so it takes in the entries and
  // the payload. .data covers the rest up to _end, zeroed memory included. With _data 0x800000,
  // _end 0xA00000 and protected_size 0x880000, .data has 0x200000 bytes in memory but 0x80000 in
  // the file, and the loader zeroes the difference.
  const u32 text_size = static_cast<u32>(s.data);
  const u32 data_vsize = static_cast<u32>(s.end - s.data);
  pe32plus_optional_header opt{};
  opt.Magic = pe32plus_magic;
  opt.MajorLinkerVersion = linker_version_major;
  opt.MinorLinkerVersion = linker_version_minor;
  opt.SizeOfCode = text_size;
  opt.SizeOfInitializedData = data_vsize;
  opt.AddressOfEntryPoint = l.pe_entry;
  opt.BaseOfCode = l.real_mode_size;
  opt.SectionAlignment = pe_section_alignment;
  opt.FileAlignment = pe_file_alignment;
  opt.MajorImageVersion = image_version_major;
  opt.SizeOfImage = static_cast<u32>(round_up(l.real_mode_size + s.end, pe_section_alignment));
  opt.SizeOfHeaders = pe_size_of_headers;
  opt.Subsystem = pe_subsystem_efi_application;
  opt.DllCharacteristics = pe_dll_nx_compatible;
  opt.NumberOfRvaAndSizes = pe_directory_count;
  put(file, pe_optional_header_offset, opt);

  auto section = [](const char *name, u32 vsize, u32 address, u32 raw, u32 characteristics) {
    pe_section_header h{};
    std::strncpy(h.Name, name, sizeof(h.Name));
    h.VirtualSize = vsize;
    h.VirtualAddress = address;
    h.SizeOfRawData = raw;
    // One value serves as both address and file offset, so offsets in the file stay valid in the
    // loaded image.
    h.PointerToRawData = address;
    h.Characteristics = characteristics;
    return h;
  };
  constexpr u32 discardable_data = pe_section_initialised_data | pe_section_discardable | pe_section_read;
  const u32 setup_size = l.compat_offset - pe_size_of_headers;
  const u32 data_address = static_cast<u32>(l.real_mode_size + s.data);
  const pe_section_header table[pe_section_count] = {
      section(".setup", setup_size, pe_size_of_headers, setup_size, discardable_data),
      section(".compat", pe_section_alignment, l.compat_offset, pe_section_alignment, discardable_data),
      section(".text", text_size, l.real_mode_size, text_size, pe_section_code | pe_section_execute | pe_section_read),
      section(".data", data_vsize, data_address, l.protected_size - text_size,
              pe_section_initialised_data | pe_section_read | pe_section_write),
  };
  for (u32 i = 0; i < pe_section_count; ++i) put(file, pe_section_table_offset + i * sizeof(pe_section_header), table[i]);
  // The fill stops where the setup header begins, so it leaves that header alone. In the Linux
  // boot protocol a nonzero sentinel here tells the kernel that a loader copied more than the
  // header and that other boot parameters may hold leftovers.
  std::memset(file->data() + setup_sentinel_fill_start, setup_sentinel_fill, setup_header_offset - setup_sentinel_fill_start);
}

void write_setup_header(std::vector<u8> *file, const image_layout &l) {
  setup_header h{};
  // The protocol does not count the boot sector: with 512-byte sectors, a 16 KiB real-mode part
  // gives 32 - 1 = 31.
  h.setup_sects = static_cast<u8>(l.real_mode_size / setup_sector_size - 1);
  h.root_flags = setup_root_flags_readonly;
  h.syssize = l.protected_size / syssize_unit;
  h.vid_mode = setup_vid_mode_normal;
  h.boot_flag = boot_flag_signature;
  // A two-byte short jump, with the opcode in the low byte and the displacement in the high one.
  // The displacement counts from the end of the instruction: for an entry at 0x200 it is 0x26C -
  // 0x202 = 0x6A. It must stay at or below 127, which limits how far the header may grow.
  h.jump = static_cast<u16>(x86_short_jump_opcode | (setup_code_offset - (setup_real_mode_entry + 2)) << 8);
  h.header = setup_header_magic;
  h.version = setup_header_version;
  h.start_sys_seg = setup_start_sys_seg;
  // The protocol stores this offset reduced by a fixed bias, which readers add back to find the
  // text.
  h.kernel_version = static_cast<u16>(l.version_text_offset - setup_kernel_version_bias);
  h.loadflags = loadflags_loaded_high;
  h.setup_move_size = setup_move_size_default;
  h.code32_start = setup_code32_start_default;
  h.heap_end_ptr = setup_heap_end_ptr_default;
  h.initrd_addr_max = setup_initrd_addr_max;
  h.kernel_alignment = setup_kernel_alignment;
  h.relocatable_kernel = 1;
  h.min_alignment = setup_min_alignment_log2;
  h.xloadflags = l.xloadflags;
  h.cmdline_size = setup_cmdline_size;
  h.payload_offset = l.payload_offset;
  h.payload_length = l.payload_length;
  h.pref_address = setup_pref_address;
  h.init_size = l.init_size;
  h.handover_offset = l.handover_offset;
  h.kernel_info_offset = l.kernel_info_offset;
  put(file, setup_header_offset, h);
}

}  // namespace

// Every check comes before the first write to file or layout, so a failed build leaves both as
// they were and sets only error.
bool build_image(const image_inputs &in, std::vector<u8> *file, image_layout *layout, std::string *error) {
  std::string why;
  auto elf = elf_parse(in.protected_elf, &why);
  if (!elf) return fail(error, "protected-mode part: " + why);
  if (!check_position_independent(*elf, error)) return false;
  symbols s{};
  if (!find_symbols(*elf, in, &s, error) || !check_layout(*elf, s, error)) return false;
  std::vector<u8> part;
  if (!elf_flatten(*elf, s.edata, &part, &why)) return fail(error, "protected-mode part: " + why);
  if (!check_payload(part, s, in.payload, error) || !check_kernel_info(part, s, error)) return false;

  // The real-mode part: linked whole at its final layout, with zeros where
  // this tool writes the headers, the .compat record and the version text.
  const std::vector<u8> &rm = in.real_mode;
  if (rm.size() <= setup_code_offset) return fail(error, "the real-mode part holds no code at the setup entry");
  if (rm.size() > setup_part_size)
    return fail(error, "the real-mode part is " + std::to_string(rm.size()) + " bytes, more than its " +
                           std::to_string(setup_part_size));
  // Stops at the end of rm, so a part too short to reach a slot passes; those bytes are zero in
  // the file anyway.
  auto zero_in = [&rm](u32 start, u32 length) {
    for (u32 i = start; i < start + length && i < rm.size(); ++i) {
      if (rm[i] != 0) return false;
    }
    return true;
  };
  if (!zero_in(0, setup_code_offset))
    return fail(error, "the real-mode part has bytes in the headers the image builder writes");
  if (!zero_in(setup_compat_offset, setup_compat_slot) || !zero_in(setup_version_text_offset, setup_version_text_slot))
    return fail(error, "the real-mode part has bytes in the .compat or version text slot");
  // Readers take the text as a C string, so a NUL inside would cut it short. The + 1 below
  // reserves the terminator, which is never written: the slot is already zero.
  if (in.kernel_version_text.empty() || in.kernel_version_text.find('\0') != std::string::npos)
    return fail(error, "the kernel version text is empty or holds a NUL");
  if (in.kernel_version_text.size() + 1 > setup_version_text_slot)
    return fail(error, "the kernel version text does not fit its slot");

  image_layout l{};
  l.version_text_offset = setup_version_text_offset;
  l.compat_offset = setup_compat_offset;
  l.real_mode_size = setup_part_size;

  l.copied_size = s.edata;
  l.data_offset = s.data;
  l.extent = s.end;
  // Reserves the CRC before rounding, so it cannot land on data. With 512-byte sectors, _edata
  // 0x8801FE gives 0x880202, rounded up to 0x880400; without the CRC it would be 0x880200, and the
  // last four bytes would overwrite two bytes of data.
  const u64 protected_size = round_up(s.edata + crc_bytes, setup_sector_size);
  // Padding and CRC are loaded with the file, so past _bss they would fill memory the program
  // expects to be zero.
  if (protected_size > s.bss)
    return fail(error, "the file's end (image_crc32) would lie in the zeroed data");
  // Also makes the narrowing casts of the offsets below _edata lossless.
  if (protected_size + l.real_mode_size > std::numeric_limits<u32>::max())
    return fail(error, "the image is too large");
  l.protected_size = static_cast<u32>(protected_size);
  l.payload_offset = static_cast<u32>(s.payload);
  l.payload_length = static_cast<u32>(s.payload_size);
  l.code_offset = static_cast<u32>(s.text);
  l.kernel_info_offset = static_cast<u32>(s.kernel_info);
  l.pe_entry = static_cast<u32>(l.real_mode_size + s.efi64);
  l.compat_entry = static_cast<u32>(l.real_mode_size + s.efi32);
  l.xloadflags = image_xloadflags;
  if (s.has_handover) {
    // Testing the 64-bit entry covers the 32-bit one as well, which lies below it.
    if (s.handover64 >= s.edata) return fail(error, "the 64-bit handover entry lies outside the code");
    l.handover_offset = static_cast<u32>(s.handover32);
    l.xloadflags |= xlf_efi_handover_64 | (in.handover_32_works ? xlf_efi_handover_32 : 0);
  }

  const u64 init_size = kernel_init_size({in.payload.kernel_extent_size, in.payload.payload_output_size,
                                          in.payload.payload_inflate_overrun, l.extent, l.payload_offset,
                                          l.code_offset, pe_section_alignment});
  if (init_size > std::numeric_limits<u32>::max()) return fail(error, "init_size does not fit the header");
  l.init_size = static_cast<u32>(init_size);
  if (!check_init_size(l, in.payload, error)) return false;

  // The zeros become the padding after both parts. The real-mode bytes go in before the headers,
  // since they hold zeros there and would wipe them if copied later.
  file->assign(l.real_mode_size + l.protected_size, 0);
  std::memcpy(file->data(), rm.data(), rm.size());
  std::memcpy(file->data() + l.version_text_offset, in.kernel_version_text.data(), in.kernel_version_text.size());
  write_pe_headers(file, l, s);
  write_setup_header(file, l);
  const pe_compat_entry compat{pe_compat_record_version, sizeof(pe_compat_entry), coff_machine_i386, l.compat_entry};
  put(file, l.compat_offset, compat);  // the zero after it ends the list
  std::memcpy(file->data() + l.real_mode_size, part.data(), part.size());

  const u32 crc_offset = static_cast<u32>(file->size() - crc_bytes);
  // Must stay the last write: the CRC covers all bytes before it, headers included, so any later
  // change to the file would make it wrong.
  put(file, crc_offset, image_crc32(file->data(), crc_offset));
  *layout = l;
  return true;
}

}  // namespace orvex::image_builder
