/*
 * Builds kernel payloads in memory for tests of the unpacker. elf_file and reloc_trailer produce
 * plain byte vectors, and gzip_member compresses such data through deflate_raw and adds the header
 * and checksums. The put and get helpers copy in host byte order and check no bounds, so callers
 * must keep the access inside the buffer. guarded_area is separate: it gives code under test a
 * buffer where running over either end faults at once.
 */
#include "tests/support/kernel_payload_builder.h"

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>

#include "orvex/kernel_link.h"

namespace orvex::test {

bytes deflate_raw(const bytes &data) {
  z_stream s{};
  // Negative window bits make zlib emit bare deflate data with a 32 KiB window and no wrapper,
  // since gzip_member writes its own header and trailer.
  if (deflateInit2(&s, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound sizes the output for a single Z_FINISH call, so any result but Z_STREAM_END
  // counts as failure.
  bytes out(deflateBound(&s, data.size()) + 16);
  s.next_in = const_cast<Bytef *>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) {
    throw std::runtime_error("deflate");
  }
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

bytes gzip_member(const bytes &data, const gzip_options &options) {
  static constexpr u8 header[] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x02, 0x03};
  // The length includes the terminating NUL, which ends the name field in the header.
  const size_t name_size = options.name != nullptr ? std::strlen(options.name) + 1 : 0;
  bytes body = deflate_raw(data);
  bytes member;
  member.reserve(sizeof header + name_size + body.size() + 8);
  member.assign(header, header + sizeof header);
  if (options.name != nullptr) {
    member[3] = 0x08;
    member.insert(member.end(), options.name, options.name + name_size);
  }
  member.insert(member.end(), body.begin(), body.end());
  u32 crc = static_cast<u32>(crc32(0, data.data(), static_cast<uInt>(data.size())));
  u32 isize = static_cast<u32>(data.size());
  // Each switch spoils only its own field, so a test can provoke the CRC and the length check
  // separately.
  if (options.bad_crc) crc ^= 0xFFFF'FFFF;
  if (options.bad_isize) isize += 12345;
  size_t at = member.size();
  member.resize(at + 8);
  put_u32(member, at, crc);
  put_u32(member, at + 4, isize);
  return member;
}

bytes elf_file(const crafted_elf &elf) {
  u64 table_end = elf.phoff + elf.phdrs.size() * sizeof(elf64_phdr);
  // Grows the file to hold both the ELF header and the program header table: one entry at offset
  // 64 with file_size 0 gives 64 + 56 = 120 bytes.
  bytes file(std::max<u64>(elf.file_size, std::max<u64>(table_end, sizeof(elf64_hdr))));
  elf64_hdr hdr{};
  std::memcpy(hdr.e_ident, elf_magic, sizeof(elf_magic));
  hdr.e_ident[4] = elf_class_64;
  hdr.e_ident[5] = elf_data_lsb;
  hdr.e_ident[6] = 1;
  hdr.e_type = elf_type_exec;
  hdr.e_machine = elf_machine_x86_64;
  hdr.e_version = 1;
  hdr.e_entry = elf.entry;
  hdr.e_phoff = elf.phoff;
  hdr.e_ehsize = sizeof(elf64_hdr);
  hdr.e_phentsize = sizeof(elf64_phdr);
  // The override changes only the stated count, so it can claim more entries than the table holds;
  // 0 means the real count.
  hdr.e_phnum = elf.phnum_override ? elf.phnum_override : static_cast<u16>(elf.phdrs.size());
  std::memcpy(file.data(), &hdr, sizeof(hdr));
  if (!elf.phdrs.empty()) {
    std::memcpy(file.data() + elf.phoff, elf.phdrs.data(), elf.phdrs.size() * sizeof(elf64_phdr));
  }
  return file;
}

bytes reloc_trailer(const std::vector<u32> &list64, const std::vector<u32> &inverse,
                    const std::vector<u32> &list32) {
  // Empty lists keep their separators: {a}, {} and {b} become 0, a, 0, 0, b, which is 20 bytes.
  std::vector<u32> words{0};
  words.insert(words.end(), list64.begin(), list64.end());
  words.push_back(0);
  words.insert(words.end(), inverse.begin(), inverse.end());
  words.push_back(0);
  words.insert(words.end(), list32.begin(), list32.end());
  bytes out(words.size() * 4);
  for (size_t i = 0; i < words.size(); ++i) put_u32(out, i * 4, words[i]);
  return out;
}

// Only the low 32 bits of the link address are kept.
u32 reloc_word(u64 offset) { return static_cast<u32>(kernel_link_virt + offset); }

void put_u32(bytes &b, u64 at, u32 value) { std::memcpy(b.data() + at, &value, 4); }
void put_u64(bytes &b, u64 at, u64 value) { std::memcpy(b.data() + at, &value, 8); }
u32 get_u32(const u8 *p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}
u64 get_u64(const u8 *p) {
  u64 v;
  std::memcpy(&v, p, 8);
  return v;
}

guarded_area::guarded_area(size_t size) : size_(size) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Whole pages let both ends of the data touch a guard page. With 4 KiB pages, 8 KiB of data maps
  // 16 KiB and starts 4 KiB in.
  if (size % page != 0) throw std::invalid_argument("guarded_area: size must be whole pages");
  mapped_ = size + 2 * page;
  void *m = mmap(nullptr, mapped_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::runtime_error("guarded_area: mmap");
  base_ = static_cast<u8 *>(m);
  data_ = base_ + page;
  // Everything was mapped without access, so opening just the middle leaves the guards in place. A
  // size of 0 leaves two guard pages and nothing usable.
  if (size != 0 && mprotect(data_, size, PROT_READ | PROT_WRITE) != 0) {
    throw std::runtime_error("guarded_area: mprotect");
  }
}

guarded_area::~guarded_area() { munmap(base_, mapped_); }

}  // namespace orvex::test
