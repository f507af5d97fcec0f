// Lays out, as files for QEMU's loader, what a boot image would hand the
// kernel proper: the payload unpacked by the unpacker itself for a virtual
// delta, a boot_params record with the things it points at, and the stub's
// handoff record. Also writes the report the kernel proper must give.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "boot/common/boot_heap.h"
#include "boot/common/unpack.h"
#include "orvex/boot_params.h"
#include "orvex/kernel_exports_manifest.h"
#include "orvex/kernel_payload_constants.h"
#include "zlib.h"

namespace orvex {
namespace {

using bytes = std::vector<u8>;


// Guest physical addresses: each file written below has to be loaded at its own one, since the
// records point at each other by these values. The setup_data nodes fill two pages, 0x92000 to
// 0x93fff, so the root pointer starts right behind them.
constexpr u64 boot_params_address = 0x9'0000;
constexpr u64 cmdline_address = 0x9'1000;
constexpr u64 setup_data_address = 0x9'2000;
constexpr u64 rsdp_address = 0x9'4000;
constexpr u64 initrd_address = 0x200'0000;
constexpr u64 initrd_size = 0x10'0000;
constexpr char cmdline[] = "console=ttyS0 nokaslr orvex.test=kernel-boot";

void write(const std::string &path, const void *data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
}

// Serves as both callbacks of the unpacker in main, so even an error it could report and continue
// from ends the run with status 1.
[[noreturn]] void die(const char *message) {
  std::fprintf(stderr, "kernel_boot_prepare: %s\n", message);
  std::exit(1);
}

// Lower case without padding, so 0x90000 becomes "0x90000". The longest result, 18 characters and
// the terminator, fits the buffer.
std::string hex(u64 v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

}  // namespace
}  // namespace orvex

int main(int argc, char **argv) {
  using namespace orvex;
  if (argc != 6) {
    std::fprintf(stderr, "usage: kernel_boot_prepare PAYLOAD.gz DIR OUTPUT DELTA LA57\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  bytes member((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string dir = argv[2];
  // Base 0 accepts both decimal and 0x-prefixed values for the output address and the delta.
  u64 output = std::stoull(argv[3], nullptr, 0);
  u64 delta = std::stoull(argv[4], nullptr, 0);
  int la57 = std::stoi(argv[5]);

  // The unpacker is told it may produce payload_output_size bytes, so the buffer has that size,
  // although only the first kernel_extent_size bytes go to placed.bin.
  bytes area(payload_output_size);
  boot_heap_set_bounds();
  kernel_payload_desc desc{member.data(), static_cast<u32>(member.size()), payload_output_size, kernel_reloc_bound};
  // The buffer's own address is only where the bytes land. The address passed as kernel_link_phys
  // + delta is what makes the relocations move by delta. The result is an offset from the start of
  // the image, which is why the handoff adds it to output.
  u64 entry = unpack_kernel_payload(desc, reinterpret_cast<u64>(area.data()), kernel_link_phys + delta,
                                    [](const char *m) { die(m); }, [](const char *m) { die(m); });
  write(dir + "/placed.bin", area.data(), kernel_extent_size);

  struct {
    u64 entry, boot_params;
    u32 la57;
  } handoff{output + entry, boot_params_address, static_cast<u32>(la57)};
  write(dir + "/handoff.bin", &handoff, sizeof(handoff));

  // Zeroed first, because the report expects zeros for everything not set here, such as the
  // screen, EDD and loader type lines.
  boot_params bp{};
  bp.hdr.header = setup_header_magic;
  bp.hdr.version = 0x020f;
  boot_params_set_cmd_line_ptr(&bp, cmdline_address);
  boot_params_set_ramdisk_image(&bp, initrd_address);
  boot_params_set_ramdisk_size(&bp, initrd_size);
  bp.hdr.setup_data = setup_data_address;
  bp.acpi_rsdp_addr = rsdp_address;
  bp.efi_info.efi_loader_signature = efi_loader_signature_64;
  bp.e820_entries = 2;
  // Usable RAM below 0x9f000 and from 1 MiB up to 0x20000000 (512 MiB). The first range covers the
  // records at 0x90000 and above, the second the RAM disk at 0x2000000.
  bp.e820_table[0] = {0, 0x9'f000, 1};
  bp.e820_table[1] = {0x10'0000, 0x1ff0'0000, 1};
  write(dir + "/boot_params.bin", &bp, sizeof(bp));
  // sizeof includes the terminating zero, which the guest needs to find the end; the length and
  // CRC in the report use strlen and leave it out.
  write(dir + "/cmdline.bin", cmdline, sizeof(cmdline));

  // Two nodes, a page apart.
  bytes nodes(0x2000);
  // The first node links to physical 0x93000, which is offset 0x1000 in this file, and has 8 zero
  // bytes of data behind its header. The second has next = 0, which ends the list.
  setup_data first{setup_data_address + 0x1000, 1, 8}, second{0, 0x7, 0};
  std::memcpy(nodes.data(), &first, sizeof(first));
  std::memcpy(nodes.data() + 0x1000, &second, sizeof(second));
  write(dir + "/setup_data.bin", nodes.data(), nodes.size());

  // An ACPI 2.0 root pointer with both checksums right.
  u8 rsdp[36] = {'R', 'S', 'D', ' ', 'P', 'T', 'R', ' ', 0, 'O', 'R', 'V', 'E', 'X', ' ', 2};
  // The length field, whose low byte is enough for 36. It lies outside the first 20 bytes, so only
  // the extended checksum covers it.
  rsdp[20] = 36;
  u8 sum = 0;
  for (int i = 0; i < 20; ++i) sum += rsdp[i];
  // Makes the 20 bytes add up to 0 modulo 256: a sum of 0xf0 would give 0x10. This has to be
  // stored before the second sum, which runs over all 36 bytes and includes it.
  rsdp[8] = static_cast<u8>(-sum);
  sum = 0;
  for (int i = 0; i < 36; ++i) sum += rsdp[i];
  rsdp[32] = static_cast<u8>(-sum);
  write(dir + "/rsdp.bin", rsdp, sizeof(rsdp));

  bytes initrd(initrd_size);
  u32 x = 7;
  // A fixed seed gives the same bytes in each run, so the CRC in the report is repeatable. The
  // first step from 7 gives 0xcc6c in the upper half of x, and its low byte 0x6c is stored.
  for (u8 &b : initrd) b = static_cast<u8>((x = x * 1103515245u + 12345u) >> 16);
  write(dir + "/initrd.bin", initrd.data(), initrd.size());

  std::string len = std::to_string(std::strlen(cmdline));
  // The RAM disk here is no cpio archive: the module run finds no list.
  unsigned exports = 0;
  for (const export_manifest_entry &e : export_manifest)
    exports += e.provided ? 1 : 0;
  // Values chosen above are formatted from the same constants, but the e820, setup_data, header
  // version and EFI signature lines are literals. A change to those fields of bp or to the nodes
  // must be repeated here.
  std::string report =
      "KP entry output=" + hex(output) + " virt=" + hex(kernel_link_virt + delta) +
      " delta=" + hex(delta) + " rsi=" + hex(boot_params_address) + "\n" +
      "KP reloc list64=ok list32=ok inverse=ok table=ok\n"
      "KP hdr magic=HdrS version=0x20f loadflags=0x0 xloadflags=0x0 init_size=0x0\n"
      "KP cmdline len=" +
      len + " crc32=" +
      hex(crc32(0, reinterpret_cast<const Bytef *>(cmdline),
                static_cast<uInt>(std::strlen(cmdline)))) +
      "\n" +
      "KP e820 count=2\n"
      "KP e820.0 addr=0x0 size=0x9f000 type=1\n"
      "KP e820.1 addr=0x100000 size=0x1ff00000 type=1\n"
      "KP initrd addr=" +
      hex(initrd_address) + " size=" + hex(initrd_size) +
      " crc32=" + hex(crc32(0, initrd.data(), static_cast<uInt>(initrd.size()))) + "\n" +
      "KP acpi rsdp=" + hex(rsdp_address) + " valid=1\n" +
      "KP efi signature=EL64 systab=0x0 memmap=0x0 memmap_size=0x0 desc_size=0x0\n"
      "KP secure_boot value=0\n"
      "KP paging la57=" +
      std::to_string(la57) + "\n" +
      "KP cc_blob address=0x0\n"
      "KP memk alt=0 ext=0\n"
      "KP edd count=0 mbr=0\n"
      "KP screen mode=0x0 cols=0 lines=0 isvga=0x0 lfb_base=0x0 lfb_size=0x0 depth=0 width=0 height=0 "
      "line_length=0 red_pos=0 red_size=0 green_pos=0 green_size=0 blue_pos=0 blue_size=0 rsvd_pos=0 rsvd_size=0 "
      "capabilities=0x0\n"
      "KP ist signature=0x0\n"
      "KP loader type=0x0\n"
      "KP setup_data.0 type=0x1 len=8\n"
      "KP setup_data.1 type=0x7 len=0\n"
      "KP modules enforce=0 exports=" +
      std::to_string(exports) + "\n" + "KP end status=ok\n";
  write(dir + "/expected_report.txt", report.data(), report.size());
  return 0;
}
