#pragma once
// Crafted kernel payloads for the unpacker's tests, fuzz target and
// benchmark: a small ELF64 executable, a relocation trailer and the gzip
// member around them (compressed with the host's zlib). Also an output area
// fenced by inaccessible pages.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvex/elf.h"
#include "orvex/kernel_link.h"

namespace orvex::test {

using bytes = std::vector<u8>;

// One gzip member: the 10-byte header (with FNAME and the name when `name` is
// given), raw deflate data, then CRC-32 and ISIZE as given or as computed.
struct gzip_options {
  const char *name = nullptr;
  bool bad_crc = false;
  bool bad_isize = false;
};
bytes gzip_member(const bytes &data, const gzip_options &options = {});
// Raw deflate data alone.
bytes deflate_raw(const bytes &data);

// An ELF64 executable: header at 0, program headers at e_phoff (64 unless
// given), file of `file_size` bytes; the caller fills segment contents.
struct crafted_elf {
  u64 entry = kernel_link_phys;
  std::vector<elf64_phdr> phdrs;
  u64 file_size = 0;
  u64 phoff = sizeof(elf64_hdr);
  u16 phnum_override = 0;  // non-zero: e_phnum says this instead
};
bytes elf_file(const crafted_elf &elf);

// Zero, the 64-bit list, zero, the inverse list, zero, the 32-bit list.
bytes reloc_trailer(const std::vector<u32> &list64, const std::vector<u32> &inverse,
                    const std::vector<u32> &list32);
// The trailer word naming `offset` from the start of the placed image.
u32 reloc_word(u64 offset);

// Little-endian access into a byte vector.
void put_u32(bytes &b, u64 at, u32 value);
void put_u64(bytes &b, u64 at, u64 value);
u32 get_u32(const u8 *p);
u64 get_u64(const u8 *p);

// `size` bytes (a multiple of the page size) with an inaccessible page right
// before and right after them.
class guarded_area {
 public:
  explicit guarded_area(size_t size);
  ~guarded_area();
  guarded_area(const guarded_area &) = delete;
  guarded_area &operator=(const guarded_area &) = delete;
  u8 *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  u8 *base_ = nullptr;
  u8 *data_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
};

}  // namespace orvex::test
