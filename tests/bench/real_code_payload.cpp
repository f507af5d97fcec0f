// Builds the unpack benchmark's payload from large programs on the build
// machine, so that it compresses and inflates like a kernel: their machine
// code, read-only data and data laid out as the kernel proper's segments are
// (text, rodata, data, zero-initialised data stored as zeros, each 2 MiB
// aligned and placed 2 MiB below its file offset), with a relocation trailer
// taken from the programs' own absolute references.
//
//   real_code_payload MEMBER HEADER PROGRAM...
//
// writes the gzip member to MEMBER and its measured facts to HEADER.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvex/elf.h"
#include "orvex/kernel_link.h"
#include "orvex/round.h"
#include "orvex/x86_paging.h"
#include "tests/support/kernel_payload_builder.h"
#include "tools/image_builder/elf_reader.h"

namespace orvex {
namespace {

using test::bytes;
using image_builder::elf_file;

constexpr u16 elf_type_dyn = 3;
constexpr u32 r_x86_64_relative = 8;
// One place in this many found in the text goes to the inverse list: a
// kernel's per-processor references are a small share of its 32-bit ones.
constexpr u32 inverse_share = 32;

struct segment {
  bytes data;
  u64 zero_size = 0;  // zero-initialised data has no bytes of its own
};

struct layout {
  segment text, rodata, data, bss;
  std::vector<u64> places64, inverse, places32;  // offsets within their segment
};

const image_builder::elf_section *find(const elf_file &elf, const char *name) {
  for (const auto &s : elf.sections)
    if (s.name == name) return &s;
  return nullptr;
}

// Appends a section's bytes to a segment; returns where they start in it.
u64 append(segment &seg, const elf_file &elf, const image_builder::elf_section *s) {
  u64 at = seg.data.size();
  if (s != nullptr) {
    auto from = elf.bytes.begin() + static_cast<std::ptrdiff_t>(s->header.sh_offset);
    seg.data.insert(seg.data.end(), from, from + static_cast<std::ptrdiff_t>(s->header.sh_size));
  }
  return at;
}

// The data the program occupies once loaded: its allocated sections above
// the code. Below lies the code, whose own offsets (call and jump distances
// up to the size of the text) would pass for addresses.
void data_range(const elf_file &elf, const image_builder::elf_section &text, u64 *low, u64 *high) {
  const u64 text_end = text.header.sh_addr + text.header.sh_size;
  *low = ~0ull, *high = 0;
  for (const auto &s : elf.sections) {
    if (!(s.header.sh_flags & shf_alloc) || s.header.sh_addr < text_end) continue;
    *low = std::min(*low, s.header.sh_addr);
    *high = std::max(*high, s.header.sh_addr + s.header.sh_size);
  }
  *low = std::max(*low, text.header.sh_size);
}

// Code linked at a fixed address names its data by 32-bit absolute address
// (immediates, displacements of table jumps): the places a kernel's 32-bit
// lists hold. A word whose value falls inside the program's data is taken as
// one; overlapping candidates are skipped.
void scan_absolute_words(const elf_file &elf, const image_builder::elf_section &text, u64 base,
                         layout &out) {
  u64 low, high;
  data_range(elf, text, &low, &high);
  const u8 *p = elf.bytes.data() + text.header.sh_offset;
  u32 found = 0;
  for (u64 i = 0; i + sizeof(u32) <= text.header.sh_size;) {
    u32 word = test::get_u32(p + i);
    if (word >= low && word < high) {
      (++found % inverse_share == 0 ? out.inverse : out.places32).push_back(base + i);
      i += sizeof(u32);
    } else {
      ++i;
    }
  }
}

// Position-independent programs list the places of their pointers: each
// run-time relative relocation into data is a 64-bit place.
void relative_pointers(const elf_file &elf, const image_builder::elf_section *from, u64 base,
                       layout &out) {
  const image_builder::elf_section *rela = find(elf, ".rela.dyn");
  if (rela == nullptr || from == nullptr) return;
  const u64 start = from->header.sh_addr, end = start + from->header.sh_size;
  for (u64 off = 0; off + sizeof(elf64_rela) <= rela->header.sh_size; off += sizeof(elf64_rela)) {
    elf64_rela r;
    std::memcpy(&r, elf.bytes.data() + rela->header.sh_offset + off, sizeof(r));
    if (elf64_r_type(r.r_info) == r_x86_64_relative && r.r_offset >= start && r.r_offset + 8 <= end)
      out.places64.push_back(base + r.r_offset - start);
  }
}

bool add_program(const std::string &path, layout &out) {
  std::ifstream in(path, std::ios::binary);
  bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  auto elf = image_builder::elf_parse(std::move(file), &error);
  if (!elf) {
    std::fprintf(stderr, "real_code_payload: %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  const auto *text = find(*elf, ".text");
  if (text == nullptr) {
    std::fprintf(stderr, "real_code_payload: %s: no .text\n", path.c_str());
    return false;
  }
  u64 text_base = append(out.text, *elf, text);
  if (elf->header.e_type == elf_type_exec) scan_absolute_words(*elf, *text, text_base, out);
  append(out.rodata, *elf, find(*elf, ".rodata"));
  for (const char *name : {".data.rel.ro", ".data"}) {
    const auto *s = find(*elf, name);
    u64 base = append(out.data, *elf, s);
    if (elf->header.e_type == elf_type_dyn) relative_pointers(*elf, s, base, out);
  }
  if (const auto *bss = find(*elf, ".bss")) out.bss.zero_size += bss->header.sh_size;
  return true;
}


int run(int argc, char **argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: real_code_payload MEMBER HEADER PROGRAM...\n");
    return 2;
  }
  layout lay;
  for (int i = 3; i < argc; ++i)
    if (!add_program(argv[i], lay)) return 1;

  // Each segment starts on a 2 MiB boundary of the file and is placed 2 MiB
  // lower, as the kernel proper's link lays them out.
  struct placed {
    const segment *seg;
    u32 flags;
    u64 offset, dest, size;
  };
  std::vector<placed> segs;
  u64 file_at = load_segment_align;
  for (auto [seg, flags] : {std::pair{&lay.text, pf_r | pf_x}, {&lay.rodata, pf_r}, {&lay.data, pf_r | pf_w},
                            {&lay.bss, pf_r | pf_w}}) {
    u64 size = round_up(seg->data.size() + seg->zero_size, page_size_4k);
    segs.push_back({seg, flags, file_at, file_at - load_segment_align, size});
    file_at = round_up(file_at + size, load_segment_align);
  }
  const placed &text = segs[0], &data = segs[2], &bss = segs[3];
  const u64 reloc_bound = bss.dest;

  test::crafted_elf celf;
  celf.entry = kernel_link_phys;
  for (const placed &p : segs)
    celf.phdrs.push_back({pt_load, p.flags, p.offset, kernel_link_virt + p.dest, kernel_link_phys + p.dest, p.size,
                          p.size, load_segment_align});
  celf.file_size = bss.offset + bss.size;
  bytes image = test::elf_file(celf);
  for (const placed &p : segs)
    std::copy(p.seg->data.begin(), p.seg->data.end(), image.begin() + static_cast<std::ptrdiff_t>(p.offset));

  auto words = [](const std::vector<u64> &places, u64 dest) {
    std::vector<u32> w;
    for (u64 place : places) w.push_back(test::reloc_word(dest + place));
    std::sort(w.begin(), w.end());
    return w;
  };
  std::vector<u32> list64 = words(lay.places64, data.dest);
  std::vector<u32> inverse = words(lay.inverse, text.dest);
  std::vector<u32> list32 = words(lay.places32, text.dest);
  if (list64.empty() || inverse.empty() || list32.empty()) {
    std::fprintf(stderr, "real_code_payload: a relocation list is empty: give a program linked at a fixed "
                         "address and a position-independent one\n");
    return 1;
  }
  bytes trailer = test::reloc_trailer(list64, inverse, list32);
  image.insert(image.end(), trailer.begin(), trailer.end());
  bytes member = test::gzip_member(image);

  std::ofstream out(argv[1], std::ios::binary);
  out.write(reinterpret_cast<const char *>(member.data()), static_cast<std::streamsize>(member.size()));
  std::FILE *h = std::fopen(argv[2], "w");
  if (!out || h == nullptr) {
    std::fprintf(stderr, "real_code_payload: cannot write %s or %s\n", argv[1], argv[2]);
    return 1;
  }
  std::fprintf(h,
               "#pragma once\n// Generated by real_code_payload: measured, never edited.\n"
               "#include \"orvex/types.h\"\n\nnamespace orvex::bench {\n\n"
               "inline constexpr u32 real_payload_input_size = %#zx;\n"
               "inline constexpr u32 real_payload_output_size = %#zx;\n"
               "inline constexpr u64 real_payload_reloc_bound = %#llx;\n"
               "inline constexpr u64 real_payload_text_size = %#llx;\n"
               "inline constexpr u64 real_payload_rodata_size = %#llx;\n"
               "inline constexpr u64 real_payload_data_size = %#llx;\n"
               "inline constexpr u64 real_payload_bss_size = %#llx;\n"
               "inline constexpr u32 real_payload_relocs_64 = %zu;\n"
               "inline constexpr u32 real_payload_relocs_inverse = %zu;\n"
               "inline constexpr u32 real_payload_relocs_32 = %zu;\n\n}  // namespace orvex::bench\n",
               member.size(), image.size(), static_cast<unsigned long long>(reloc_bound),
               static_cast<unsigned long long>(segs[0].size), static_cast<unsigned long long>(segs[1].size),
               static_cast<unsigned long long>(segs[2].size), static_cast<unsigned long long>(segs[3].size),
               list64.size(), inverse.size(), list32.size());
  std::fclose(h);
  return 0;
}

}  // namespace
}  // namespace orvex

int main(int argc, char **argv) { return orvex::run(argc, argv); }
