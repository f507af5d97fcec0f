// The kernel proper linked at two virtual bases: unpacking the first link's
// payload with the distance between the bases must place exactly the bytes
// of the second link. Both payloads must be well-formed gzip members.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boot/common/boot_heap.h"
#include "boot/common/unpack.h"
#include "orvex/elf.h"
#include "orvex/kernel_payload_constants.h"
#include "zlib.h"

namespace orvex {
namespace {

using bytes = std::vector<u8>;

bytes read_file(const char *path) {
  std::ifstream in(path, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Set once by a failing check and not cleared again, so a run goes on to report further failures
// and main turns them into exit status 1.
bool failed = false;
void check(bool ok, const std::string &what) {
  if (!ok) {
    std::fprintf(stderr, "two_base: FAIL: %s\n", what.c_str());
    failed = true;
  }
}

// An inflation error counts as a failed check and the run continues, whereas fatal ends the
// process at once.
void error(const char *message) { check(false, std::string("inflation: ") + message); }
void fatal(const char *message) {
  std::fprintf(stderr, "two_base: FAIL: fatal: %s\n", message);
  std::exit(1);
}

// The last four bytes of a gzip member hold the inflated length, little-endian, and are read here
// in host order. The member must have at least four bytes; memcpy copes with any alignment.
u32 isize_of(const bytes &member) {
  u32 v;
  std::memcpy(&v, member.data() + member.size() - 4, 4);
  return v;
}

bool member_size_ok(const bytes &member) {
  return member.size() == payload_input_size && isize_of(member) == payload_output_size;
}

// Unpacks into a fresh buffer sized by the member's own trailer. virt_addr alone decides how far
// relocations move: kernel_link_phys leaves the link as it is, and adding a distance shifts it by
// that much.
bytes unpack(const bytes &member, u64 virt_addr, u64 *entry) {
  u32 size = isize_of(member);
  bytes area(size);
  kernel_payload_desc desc{member.data(), static_cast<u32>(member.size()), size, kernel_reloc_bound};
  *entry = unpack_kernel_payload(desc, reinterpret_cast<u64>(area.data()), virt_addr, error, fatal);
  return area;
}

voidpf host_alloc(voidpf, uInt items, uInt size) { return std::calloc(items, size); }
void host_free(voidpf, voidpf p) { std::free(p); }

// One gzip member with exactly the fixed header, raw deflate data ending
// right before a correct CRC-32 and ISIZE, inflating to payload_output_size.
void check_member(const bytes &member, const char *what) {
  // Magic, method deflate, no flags, no time. With no flags set, no optional fields follow, so the
  // deflate data begins right at byte 10.
  const u8 header[10] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x02, 0x03};
  std::string name = what;
  // 18 is the 10-byte header plus the 8-byte trailer, so at least one byte of deflate data must
  // lie between them.
  check(member.size() > 18 && std::memcmp(member.data(), header, sizeof(header)) == 0, name + ": the 10-byte header");
  bytes out(payload_output_size + 1);
  z_stream s{};
  s.zalloc = host_alloc;
  s.zfree = host_free;
  // Negative window bits select raw deflate, so zlib neither expects a wrapper nor verifies the
  // trailer; the checks below do that by hand.
  inflateInit2(&s, -15);
  s.next_in = const_cast<Bytef *>(member.data() + sizeof(header));
  // The trailer is left in the input on purpose. inflate stops at the end of the stream, and
  // total_in then shows where that was.
  s.avail_in = static_cast<uInt>(member.size() - sizeof(header));
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  check(inflate(&s, Z_FINISH) == Z_STREAM_END, name + ": one complete deflate stream");
  // For a member of 1018 bytes, total_in must be 1000. Padding or a second member behind the
  // stream would make the sum fall short.
  check(sizeof(header) + s.total_in + 8 == member.size(), name + ": the stream ends right before CRC-32 and ISIZE");
  u32 crc, isize;
  std::memcpy(&crc, member.data() + member.size() - 8, 4);
  std::memcpy(&isize, member.data() + member.size() - 4, 4);
  check(isize == s.total_out, name + ": ISIZE");
  check(crc == crc32(0, out.data(), static_cast<uInt>(s.total_out)), name + ": CRC-32");
  inflateEnd(&s);
}

std::vector<elf64_phdr> loads_of(const bytes &elf) {
  elf64_hdr hdr;
  std::memcpy(&hdr, elf.data(), sizeof(hdr));
  std::vector<elf64_phdr> loads;
  for (u32 i = 0; i < hdr.e_phnum; ++i) {
    elf64_phdr ph;
    std::memcpy(&ph, elf.data() + hdr.e_phoff + i * sizeof(ph), sizeof(ph));
    if (ph.p_type == pt_load) loads.push_back(ph);
  }
  return loads;
}

// Compares the placed segments; returns the number of differing bytes.
u64 compare_placed(const bytes &a, const bytes &b, const std::vector<elf64_phdr> &loads, const char *what) {
  u64 differing = 0;
  for (const elf64_phdr &ph : loads) {
    // Segments lie in the unpacked area at their physical address less kernel_link_phys. Only
    // p_filesz bytes are compared, so the zero-filled tail of a segment does not count.
    u64 dest = ph.p_paddr - kernel_link_phys;
    for (u64 i = dest; i < dest + ph.p_filesz; ++i) {
      if (a[i] != b[i]) {
        // Callers that expect a difference pass null and get only the count.
        if (differing == 0 && what != nullptr) {
          std::fprintf(stderr, "two_base: %s: first difference at placed offset %#llx\n", what,
                       static_cast<unsigned long long>(i));
        }
        ++differing;
      }
    }
  }
  return differing;
}

}  // namespace
}  // namespace orvex

int main(int argc, char **argv) {
  using namespace orvex;
  if (argc != 5) {
    std::fprintf(stderr, "usage: two_base FIRST.gz SECOND.gz SECOND.elf DISTANCE\n");
    return 2;
  }
  bytes first = read_file(argv[1]);
  bytes second = read_file(argv[2]);
  // The ELF file supplies only the segment ranges; the compared bytes come from the unpacked
  // payloads.
  bytes second_elf = read_file(argv[3]);
  u64 distance = std::stoull(argv[4], nullptr, 0);
  boot_heap_set_bounds();
  check_member(first, "first payload");
  check_member(second, "second payload");
  check(member_size_ok(first), "the first payload is payload_input_size long and inflates to payload_output_size");

  u64 entry_moved, entry_first, entry_second;
  // Three unpackings: the first link moved by the distance, then both links at their own base. The
  // last two show that the comparison has something to detect.
  bytes moved = unpack(first, kernel_link_phys + distance, &entry_moved);
  bytes first_at_link = unpack(first, kernel_link_phys, &entry_first);
  bytes second_at_link = unpack(second, kernel_link_phys, &entry_second);
  // Checked after all three runs, so an allocation left behind by one of them shows up here.
  check(boot_heap_live_count == 0, "the boot heap's live count is back to zero");

  std::vector<elf64_phdr> loads = loads_of(second_elf);
  check(!loads.empty(), "the second link has loadable segments");
  // Entries are offsets into the image, so moving the kernel must not change them.
  check(entry_moved == entry_second && entry_first == entry_second, "the entry offsets agree");
  // Not vacuous: the two links do differ, and relocating does change bytes.
  check(compare_placed(first_at_link, second_at_link, loads, nullptr) != 0, "the two links differ");
  check(compare_placed(first_at_link, moved, loads, nullptr) != 0, "relocating changes the placed bytes");
  check(compare_placed(moved, second_at_link, loads, "moved first vs second") == 0,
        "the first link moved by the distance equals the second link");
  if (failed) return 1;
  std::printf("two_base: %zu segments identical after moving by %#llx\n", loads.size(),
              static_cast<unsigned long long>(distance));
  return 0;
}
