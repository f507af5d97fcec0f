#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "boot/coco/sev_hooks.h"
#include "boot/common/boot_heap.h"
#include "boot/common/port_io.h"
#include "boot/decompressor/console/boot_console.h"
#include "boot/decompressor/console/serial_console.h"
#include "boot/decompressor/console/vga_console.h"
#include "boot/decompressor/driver/driver.h"
#include "boot/decompressor/exceptions/boot_exceptions.h"
#include "boot/decompressor/exceptions/idt.h"
#include "boot/decompressor/firmware/acpi_rsdp.h"
#include "boot/decompressor/paging/boot_ident_map.h"
#include "boot/lib/string.h"
#include "tests/support/acpi_table_builder.h"
#include "tests/support/boot_console_capture.h"
#include "tests/support/fake_paging_hw.h"
#include "tests/support/fake_phys_mem.h"
#include "tests/support/fake_port_bus.h"
#include "tests/unit/decompressor_driver/driver_fakes.h"
#include "tests/unit/kaslr/kaslr_fixture.h"

namespace orvex {
namespace {

using test::boot_halted;
using test::carried_needed;
using test::driver_fakes;
using test::gib;
using test::mib;

constexpr u64 default_output = 16 * mib;

// A page below 4 GiB for the command line: after sanitising only its low
// half (hdr.cmd_line_ptr) is left.
class low_page {
 public:
  low_page() {
    // MAP_32BIT places the page in the low 2 GiB, so its address fits the 32-bit half of the
    // pointer. On failure the page stays null, which set_cmdline checks before writing.
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    page_ = p == MAP_FAILED ? nullptr : static_cast<char *>(p);
  }
  ~low_page() {
    if (page_ != nullptr)
      munmap(page_, 4096);
  }
  char *get() const { return page_; }

 private:
  char *page_;
};

// The image's facts for the kernel proper this build carries, and its heap.
constexpr kernel_payload_facts carried_facts = {0x200'0000, payload_input_size, payload_output_size,
                                                kernel_extent_size, kernel_text_extent};
// 4 GiB, well under the 64 TiB limit that the destination check puts on the heap.
constexpr u64 carried_heap_address = 0x1'0000'0000;

class Driver : public ::testing::Test {
 protected:
  // Globals are reset before the record is filled, so the outcome does not depend on which test
  // ran earlier.
  Driver() : com1(bus.add_uart(0x3F8)) {
    test::kaslr_reset_state();
    test::driver_fakes_reset();
    test::fake_paging_hw_reset();
    // Turns a halt into an exception; a real one would not return and the test could not inspect
    // what was printed.
    test::halt_throws();
    boot_exceptions_reset();
    serial_console_reset();
    mem.add(0, 0x10'1000);  // BIOS data area, VGA text memory, the BIOS ROM area
    driver_fakes().facts = carried_facts;
    driver_fakes().heap_address = carried_heap_address;
    // RAM runs from 0 to 640 KiB and from 1 MiB to 4 GiB. The gap holds text memory and the BIOS
    // ROM area, which must not be offered as a place for the kernel.
    add_e820(0, 0xA'0000);
    add_e820(mib, 4 * gib - mib);
    bp.hdr.init_size = 0x420'4000;
  }
  // Puts the driver's globals back, among them pointers and hooks that could refer to members of
  // this fixture, which are about to go away.
  ~Driver() override {
    serial_console_reset();
    port_io_reset();
    vga_console_reset();
    boot_params_ptr = nullptr;
    boot_lib_warn = nullptr;
    boot_exceptions_reset();
    test::fake_paging_hw_reset();
    test::kaslr_reset_state();
  }

  // The entry count doubles as the next index, so the constructor's two ranges are entries 0 and 1
  // and a test can check them by position.
  void add_e820(u64 addr, u64 size) { bp.e820_table[bp.e820_entries++] = {addr, size, E820_TYPE_RAM}; }
  // The text and its terminator must fit the 4096-byte page. A later call overwrites the earlier
  // text, so a test can change the command line between runs.
  void set_cmdline(const char *text) {
    ASSERT_NE(cmdline_page.get(), nullptr);
    std::strcpy(cmdline_page.get(), text);
    boot_params_set_cmd_line_ptr(&bp, reinterpret_cast<u64>(cmdline_page.get()));
  }
  // Drops carriage returns so that expected texts can be written with plain newlines. The length
  // of this text can therefore be smaller than com1.transmitted.size().
  std::string serial_text() const {
    std::string t;
    for (char c : com1.transmitted)
      if (c != '\r')
        t.push_back(c);
    return t;
  }

  test::fake_phys_mem mem;
  // Has to be declared before com1: members are initialised in declaration order, and com1 refers
  // to a UART that the bus creates.
  test::fake_port_bus bus;
  test::fake_uart16550 &com1;
  low_page cmdline_page;
  boot_params bp{};
};

// ------------------------------------------------------------------ sanitising

TEST(BootParamsKeepList, TheTwentyRangesInOrder) {
  const boot_params_range expected[] = {
      {0x0, 64},    {0x40, 20},  {0x58, 8},    {0x60, 16},   {0x80, 16},   {0x90, 16},   {0xa0, 16},
      {0xb0, 16},   {0x1c0, 32}, {0x1e0, 4},   {0x1e4, 4},   {0x1e8, 1},   {0x1e9, 1},   {0x1ea, 1},
      {0x290, 64},  {0x1ec, 1},  {0x1f1, 123}, {0x2d0, 2560}, {0xd00, 492}, {0x13c, 4},
  };
  // A fatal assertion, so that the loop below does not index past the shorter of the two lists.
  ASSERT_EQ(boot_params_keep_count, std::size(expected));
  for (u32 i = 0; i < boot_params_keep_count; ++i) {
    EXPECT_EQ(boot_params_keep_list[i].offset, expected[i].offset) << i;
    EXPECT_EQ(boot_params_keep_list[i].length, expected[i].length) << i;
  }
}

// Tells whether a byte offset lies in a kept range, with the end excluded. For {0x1f1, 123} the
// last kept offset is 0x26b. Testing offset >= r.offset first keeps the unsigned subtraction from
// wrapping.
bool kept(u32 offset) {
  for (const boot_params_range &r : boot_params_keep_list)
    if (offset >= r.offset && offset - r.offset < r.length)
      return true;
  return false;
}

TEST(BootParamsSanitise, WithASentinelOnlyTheKeptRangesSurvive) {
  boot_params bp;
  auto *bytes = reinterpret_cast<u8 *>(&bp);
  // The pattern depends on the offset and has bit 0 set, so a cleared byte cannot be mistaken for
  // a kept one. It also leaves the sentinel nonzero, which is what triggers the clearing.
  for (u32 i = 0; i < sizeof(bp); ++i)
    bytes[i] = static_cast<u8>(i * 7 + 1) | 1;  // no byte is 0
  boot_params_sanitise(&bp);
  for (u32 i = 0; i < sizeof(bp); ++i)
    ASSERT_EQ(bytes[i], kept(i) ? (static_cast<u8>(i * 7 + 1) | 1) : 0) << "offset " << std::hex << i;
  EXPECT_EQ(bp.sentinel, 0);
  EXPECT_EQ(bp.ext_cmd_line_ptr, 0u);
  EXPECT_EQ(bp.ext_ramdisk_image, 0u);
  EXPECT_EQ(bp.acpi_rsdp_addr, 0u);
}

TEST(BootParamsSanitise, WithoutASentinelNothingChanges) {
  boot_params bp;
  auto *bytes = reinterpret_cast<u8 *>(&bp);
  for (u32 i = 0; i < sizeof(bp); ++i)
    bytes[i] = static_cast<u8>(i * 13 + 5);
  // Set after the fill, which would otherwise leave its own pattern in the sentinel and might
  // trigger the clearing.
  bp.sentinel = 0;
  const std::vector<u8> before(bytes, bytes + sizeof(bp));
  boot_params_sanitise(&bp);
  EXPECT_EQ(std::vector<u8>(bytes, bytes + sizeof(bp)), before);
}

TEST_F(Driver, ARecordCopiedOverTheImageIsSanitisedAfterTheEncryptionScan) {
  set_cmdline("nokaslr mem_encrypt=on");
  // A nonzero sentinel marks the record as one to be sanitised. The fields set below fall into two
  // groups: the extended RAM disk words, keyboard status and EDID bytes lie outside the kept
  // ranges and must end up zero, while the EFI information, blob address, memory map and header
  // must survive. The encryption flag is held in the kept header, so it must still be set at the
  // end.
  bp.sentinel = 0xFF;
  bp.ext_ramdisk_image = 0x12;
  bp.ext_ramdisk_size = 0x34;
  bp.kbd_status = 0x56;
  bp.edid_info[3] = 0x78;
  bp.efi_info.efi_memdesc_version = 1;
  bp.cc_blob_address = 0x9000;
  boot_unpack_main(&bp, default_output);
  EXPECT_EQ(bp.sentinel, 0);
  EXPECT_EQ(bp.ext_ramdisk_image, 0u);
  EXPECT_EQ(bp.ext_ramdisk_size, 0u);
  EXPECT_EQ(bp.kbd_status, 0);
  EXPECT_EQ(bp.edid_info[3], 0);
  EXPECT_EQ(bp.efi_info.efi_memdesc_version, 1u);
  EXPECT_EQ(bp.cc_blob_address, 0x9000u);
  EXPECT_EQ(bp.e820_entries, 2);
  EXPECT_EQ(bp.e820_table[1].size, 4 * gib - mib);
  EXPECT_EQ(bp.hdr.init_size, 0x420'4000u);
  EXPECT_NE(bp.hdr.xloadflags & xlf_mem_encryption, 0);
}

// ---------------------------------------------------------- early decisions

TEST_F(Driver, MemoryEncryptionRequest) {
  struct encryption_case {
    const char *cmdline;
    bool preset;
    bool set;
  };
  // The request only sets the flag: with it preset, "mem_encrypt=off" leaves it on. The value must
  // match as a whole word, so "onx" asks for nothing.
  const encryption_case cases[] = {
      // The word whose first occurrence comes later wins.
      {"mem_encrypt=off mem_encrypt=on", false, true},
      {"mem_encrypt=on mem_encrypt=off", false, false},
      {"mem_encrypt=on", false, true},
      {"mem_encrypt=off", true, true},
      {"mem_encrypt=onx", false, false},
      {"quiet", true, true},
  };
  for (const encryption_case &c : cases) {
    test::kaslr_reset_state();
    set_cmdline((std::string("nokaslr ") + c.cmdline).c_str());
    bp.hdr.xloadflags = c.preset ? xlf_mem_encryption : 0;
    boot_unpack_main(&bp, default_output);
    EXPECT_EQ((bp.hdr.xloadflags & xlf_mem_encryption) != 0, c.set) << c.cmdline;
  }
}

TEST_F(Driver, LoadFlagsRecordWhetherRandomisationWasAttempted) {
  // The flag starts set and must be cleared by "nokaslr"; the second run then starts with it clear
  // and must set it. Both directions are covered, and the neighbouring loaded-high bit must
  // survive each.
  bp.hdr.loadflags = loadflags_kaslr | loadflags_loaded_high;
  set_cmdline("nokaslr");
  boot_unpack_main(&bp, default_output);
  EXPECT_EQ(bp.hdr.loadflags, loadflags_loaded_high);

  test::kaslr_reset_state();
  set_cmdline("quiet");
  boot_unpack_main(&bp, default_output);
  EXPECT_EQ(bp.hdr.loadflags, loadflags_kaslr | loadflags_loaded_high);
}

TEST_F(Driver, TheVgaConsoleFollowsTheVideoMode) {
  set_cmdline("nokaslr");
  bp.screen_info.orig_video_mode = 7;
  bp.screen_info.orig_video_cols = 80;
  bp.screen_info.orig_video_lines = 25;
  boot_unpack_main(&bp, default_output);
  EXPECT_EQ(vga_text_base, 0xB0000u);
  EXPECT_EQ(vga_crtc_port, 0x3B4);
  EXPECT_EQ(vga_cols, 80);
  EXPECT_EQ(vga_lines, 25);
  // The nokaslr warning went to the monochrome text memory.
  EXPECT_EQ(*mem.at<u8>(0xB0000 + 2 * 2 * 80), 'K');

  // Modes other than 7, including 0, select the colour text memory and its CRTC port.
  for (u8 mode : {3, 0}) {
    test::kaslr_reset_state();
    bp.screen_info.orig_video_mode = mode;
    bp.screen_info.orig_video_lines = 50;
    boot_unpack_main(&bp, default_output);
    EXPECT_EQ(vga_text_base, 0xB8000u);
    EXPECT_EQ(vga_crtc_port, 0x3D4);
    EXPECT_EQ(vga_lines, 50);
  }
}

TEST_F(Driver, SevEsGuestsWriteNothingToTextMemory) {
  set_cmdline("nokaslr earlyprintk=ttyS0");
  boot_sev_status = sev_status_es_active | 1;
  // Ordinary dimensions are supplied so that the zeros checked below must come from the SEV-ES
  // decision and not from an empty record.
  bp.screen_info.orig_video_cols = 80;
  bp.screen_info.orig_video_lines = 25;
  // A copy of the whole 32 KiB text area, compared after the run to catch even a single stray
  // write. The serial text shows that the warning was still issued.
  const std::vector<u8> before(mem.translate(0xB8000, 0x8000), mem.translate(0xB8000, 0x8000) + 0x8000);
  boot_unpack_main(&bp, default_output);
  EXPECT_EQ(vga_cols, 0);
  EXPECT_EQ(vga_lines, 0);
  EXPECT_EQ(std::vector<u8>(mem.translate(0xB8000, 0x8000), mem.translate(0xB8000, 0x8000) + 0x8000), before);
  EXPECT_EQ(serial_text(), "\n\nKASLR disabled: 'nokaslr' on cmdline.\n\n");
}

// Counts the accesses that go through the replaced port functions, and so not to the fake bus.
unsigned routed_accesses = 0;
u8 routed_read(u16) {
  ++routed_accesses;
  return 0x20;  // transmitter always ready
}
void routed_write(u8, u16) { ++routed_accesses; }
void routed_write16(u16, u16) { ++routed_accesses; }

TEST_F(Driver, TheTdxHookSeesTheDefaultsAndRunsBeforeAnyPortAccess) {
  set_cmdline("earlyprintk=ttyS0,115200 nokaslr");
  routed_accesses = 0;
  // Runs in the middle of the driver's start-up. At that moment the port functions must still be
  // the direct ones and the bus untouched; from then on each access should go through the
  // replacements, so the bus log must still be empty at the end. The fixture's destructor undoes
  // the replacement through port_io_reset.
  driver_fakes().on_tdx = [&] {
    EXPECT_EQ(port_io_ops.read_u8, &port_read_u8);
    EXPECT_EQ(port_io_ops.write_u8, &port_write_u8);
    EXPECT_EQ(port_io_ops.write_u16, &port_write_u16);
    EXPECT_TRUE(bus.log.empty());
    port_io_ops = {routed_read, routed_write, routed_write16};  // as a TDX guest would
  };
  boot_unpack_main(&bp, default_output);
  EXPECT_EQ(driver_fakes().tdx_calls, 1u);
  EXPECT_TRUE(bus.log.empty());
  EXPECT_GT(routed_accesses, 9u);  // the UART set-up and the warning went the routed way
  EXPECT_EQ(serial_console_base, 0x3F8u);
}

// ------------------------------------------------ console, root pointer, choice

TEST_F(Driver, TheConsoleIsUpBeforeTheRootPointerIsLookedFor) {
  set_cmdline("earlyprintk=serial,ttyS0,115200");
  // Advertising EFI without a system table is fatal during the search for the root pointer. The
  // message can reach the serial port just because the console was set up first, and the empty
  // call list shows that the halt came before unpacking.
  bp.efi_info.efi_loader_signature = efi_loader_signature_64;  // and no system table
  EXPECT_THROW(boot_unpack_main(&bp, default_output), boot_halted);
  EXPECT_EQ(serial_text(), "\n\nEFI support advertised, but unable to locate system table.\n\n -- System halted");
  EXPECT_TRUE(driver_fakes().unpack_calls.empty());
}

TEST_F(Driver, TheRootPointerIsRecordedBeforeTheChoiceUsesIt) {
  test::acpi_table_builder acpi(mem);
  std::vector<u8> subs;
  // The affinity table describes a single 256 MiB range at 2 GiB, although the memory map offers
  // RAM up to 4 GiB. An output inside that range therefore shows that the choice found the table
  // through the root pointer.
  test::acpi_table_builder::mem_affinity(subs, 2 * gib, 256 * mib, acpi_srat_mem_enabled);
  acpi.srat(0x9'1000, subs);
  acpi.rsdt(0x9'0000, {0x9'1000});
  acpi.rsdp(0xE'0000, 0, 0x9'0000, 0);
  set_cmdline("quiet");
  test::fake_cpu_with(false, true);
  // Twenty different pairs of timestamps give twenty choices, so landing in the range by luck each
  // time is unlikely. The recorded pointer is zeroed each round, which forces a new search.
  for (int i = 0; i < 20; ++i) {
    test::kaslr_reset_state();
    bp.acpi_rsdp_addr = 0;
    test::fake_cpu().rdtsc_queue = {0x1234'5678ull * (i + 1), 0x9abc'def0ull * (i + 1)};
    const u64 entry = boot_unpack_main(&bp, default_output);
    EXPECT_EQ(bp.acpi_rsdp_addr, 0xE'0000u);
    // The entry is the output plus the scripted offset, so subtracting it recovers the chosen
    // physical address.
    const u64 output = entry - driver_fakes().entry_offset;
    EXPECT_GE(output, 2 * gib);
    EXPECT_LE(output + carried_needed, 2 * gib + 256 * mib);
  }
}

// ------------------------------------------------------------------- checks

struct destination_case {
  u64 output;
  u64 virt;
  u64 needed;
  u64 heap;
  const char *message;  // null: passes
};

TEST(DestinationChecks, EachCheckAtItsBoundary) {
  // Rows sit on either side of each limit. Both addresses must be multiples of 2 MiB, and the
  // physical one is reported first when both are off. The heap may reach 0x3fff'ffff'ffff but not
  // 64 TiB. Virtual address plus size may equal 1 GiB: 960 + 64 MiB passes, 962 + 64 MiB does not.
  // In the last row the size is 2 MiB short of 2^64, so a plain sum would wrap to 14 MiB and look
  // acceptable; it must be refused.
  const destination_case cases[] = {
      {16 * mib, 16 * mib, gib - 16 * mib, 0x3fff'ffff'ffff, nullptr},
      {16 * mib + 0x1000, 16 * mib, 64 * mib, 0, "Destination physical address inappropriately aligned"},
      {16 * mib + 0x1000, 16 * mib + 0x1000, 64 * mib, 0, "Destination physical address inappropriately aligned"},
      {16 * mib, 16 * mib + 0x1000, 64 * mib, 0, "Destination virtual address inappropriately aligned"},
      {16 * mib, 16 * mib, 64 * mib, 0x4000'0000'0000, "Destination address too large"},
      {16 * mib, gib - 64 * mib, 64 * mib, 0, nullptr},
      {16 * mib, gib - 62 * mib, 64 * mib, 0, "Destination virtual address is beyond the kernel mapping area"},
      {16 * mib, 16 * mib, gib - 14 * mib, 0, "Destination virtual address is beyond the kernel mapping area"},
      {16 * mib, 16 * mib, ~0ull & ~(2 * mib - 1), 0, "Destination virtual address is beyond the kernel mapping area"},
  };
  for (const destination_case &c : cases) {
    test::boot_console_capture console;
    if (c.message == nullptr) {
      EXPECT_NO_THROW(boot_unpack_check_destination(c.output, c.virt, c.needed, c.heap));
      EXPECT_EQ(console.text(), "");
    } else {
      EXPECT_THROW(boot_unpack_check_destination(c.output, c.virt, c.needed, c.heap), boot_halted);
      EXPECT_EQ(console.text(), std::string("\n\n") + c.message + "\n\n -- System halted");
    }
  }
}

TEST_F(Driver, TheNeededSizeReachesExactlyToTheEndOfTheMapping) {
  set_cmdline("nokaslr earlyprintk=ttyS0");
  // Loaded at 16 MiB, 1008 MiB ends exactly at 1 GiB. One byte more is rounded up to 1010 MiB,
  // which ends at 1026 MiB and must halt.
  driver_fakes().facts.payload_output_size = 0x3f00'0000;  // 1 GiB - 16 MiB
  EXPECT_NO_THROW(boot_unpack_main(&bp, default_output));
  ASSERT_EQ(driver_fakes().unpack_calls.size(), 1u);

  test::kaslr_reset_state();
  com1.transmitted.clear();
  driver_fakes().facts.payload_output_size = 0x3f00'0001;  // one 2 MiB step more
  EXPECT_THROW(boot_unpack_main(&bp, default_output), boot_halted);
  EXPECT_NE(serial_text().find("\n\nDestination virtual address is beyond the kernel mapping area\n\n -- System halted"),
            std::string::npos);
  // Still one call, the one from the first run: the second halted before reaching the unpacker.
  EXPECT_EQ(driver_fakes().unpack_calls.size(), 1u);
}

TEST_F(Driver, TheLargerOfPayloadAndExtentIsNeeded) {
  set_cmdline("quiet");
  driver_fakes().facts.payload_output_size = 0x10'0000;
  // An extent of 1008 MiB outweighs the 1 MiB payload. In the 1 GiB mapping it fits just at 16
  // MiB, so the virtual address is fixed even though randomisation is on.
  driver_fakes().facts.kernel_extent_size = 0x3f00'0000;  // leaves a single virtual slot
  test::fake_cpu_with(false, true);
  boot_unpack_main(&bp, default_output);
  ASSERT_EQ(driver_fakes().unpack_calls.size(), 1u);
  EXPECT_EQ(driver_fakes().unpack_calls[0].virt_addr, 16 * mib);
}

TEST_F(Driver, AMisalignedOutputHalts) {
  // "nokaslr" keeps the output passed in, so the misaligned address reaches the check instead of
  // being replaced by a chosen one.
  set_cmdline("nokaslr earlyprintk=ttyS0");
  EXPECT_THROW(boot_unpack_main(&bp, default_output + 0x1000), boot_halted);
  EXPECT_NE(serial_text().find("Destination physical address inappropriately aligned"), std::string::npos);
}

TEST_F(Driver, AHeapBeyond64TiBHalts) {
  set_cmdline("nokaslr earlyprintk=ttyS0");
  driver_fakes().heap_address = 0x4000'0000'0000;
  EXPECT_THROW(boot_unpack_main(&bp, default_output), boot_halted);
  EXPECT_NE(serial_text().find("Destination address too large"), std::string::npos);
}

// ------------------------------------------------------ acceptance, unpacking

TEST_F(Driver, TheOutputAreaIsAcceptedBeforeUnpacking) {
  set_cmdline("nokaslr");
  driver_fakes().unaccepted_table = true;
  boot_unpack_main(&bp, default_output);
  ASSERT_EQ(driver_fakes().accept_calls.size(), 1u);
  EXPECT_EQ(driver_fakes().accept_calls[0].start, default_output);
  EXPECT_EQ(driver_fakes().accept_calls[0].size, carried_needed);
  // Taken when accept_memory ran, so zero here means no unpacking had started by then.
  EXPECT_EQ(driver_fakes().unpacks_before_accept, 0u);

  // The reset also wipes the facts and heap address that the fixture supplied, so they have to be
  // set again. It leaves unaccepted_table false, and without the table nothing may be accepted.
  test::driver_fakes_reset();
  driver_fakes().facts = carried_facts;
  driver_fakes().heap_address = carried_heap_address;
  test::kaslr_reset_state();
  boot_unpack_main(&bp, default_output);
  EXPECT_TRUE(driver_fakes().accept_calls.empty());
}

TEST_F(Driver, UnpacksAtTheChosenAddressesAndReturnsTheEntry) {
  set_cmdline("quiet");
  test::fake_cpu_with(true, false);
  // Two fixed random values make the choice repeatable. The test checks the limits the result must
  // keep, not one exact address, so it does not depend on how slots are counted.
  test::fake_cpu().rdrand_queue = {0x0123'4567'89ab'cdef, 0xfedc'ba98'7654'3210};
  const u64 entry = boot_unpack_main(&bp, default_output);
  ASSERT_EQ(driver_fakes().unpack_calls.size(), 1u);
  const auto &call = driver_fakes().unpack_calls[0];
  EXPECT_EQ(call.error, &boot_fatal);
  EXPECT_EQ(entry, call.output + kernel_entry_offset);
  EXPECT_EQ(call.output % (2 * mib), 0u);
  EXPECT_GE(call.output, 16 * mib);
  EXPECT_EQ(call.virt_addr % (2 * mib), 0u);
  EXPECT_LE(call.virt_addr + carried_needed, gib);
  // The heap was bounded for the unpacker and the memcpy report reaches the console.
  EXPECT_EQ(boot_heap_start, reinterpret_cast<u64>(boot_heap_area));
  EXPECT_EQ(boot_heap_end, reinterpret_cast<u64>(boot_heap_area) + boot_heap_size);
  EXPECT_EQ(boot_lib_warn, &boot_warn);
}

TEST_F(Driver, TheEntryIsWhereverTheUnpackerSaysItIs) {
  set_cmdline("nokaslr");
  driver_fakes().entry_offset = kernel_entry_offset + 0x1000;  // a kernel whose entry lies a page further in
  const u64 entry = boot_unpack_main(&bp, default_output);
  ASSERT_EQ(driver_fakes().unpack_calls.size(), 1u);
  EXPECT_EQ(entry, driver_fakes().unpack_calls[0].output + kernel_entry_offset + 0x1000);
}

// ------------------------------------------------------------ NMI report

TEST_F(Driver, SpuriousNmisAreReportedWhileTheHandlersAreStillThere) {
  set_cmdline("nokaslr earlyprintk=ttyS0");
  // Stands in for three NMIs arriving while the kernel is being unpacked.
  driver_fakes().on_unpack = [] { boot_nmi_count = 3; };
  bool written_after_cleanup = false;
  // Watches each port access for a byte sent to the UART after the interrupt table was emptied,
  // seen as a last load with size and address both zero. The report has to be printed before that,
  // while a further NMI would still find a handler.
  bus.on_access = [&](const test::port_access &a) {
    const auto &loads = test::fake_paging_hw().idt_loads;
    const bool emptied = !loads.empty() && loads.back().size == 0 && loads.back().address == 0;
    if (a.kind == test::port_access::out8 && a.port == 0x3F8 && emptied)
      written_after_cleanup = true;
  };
  boot_unpack_main(&bp, default_output);
  const std::string text = serial_text();
  const std::string report = "Spurious early NMIs ignored: 3\n";
  ASSERT_GE(text.size(), report.size());
  EXPECT_EQ(text.substr(text.size() - report.size()), report);
  EXPECT_FALSE(written_after_cleanup);
  ASSERT_FALSE(test::fake_paging_hw().idt_loads.empty());
  EXPECT_EQ(test::fake_paging_hw().idt_loads.back().size, 0);
  EXPECT_EQ(test::fake_paging_hw().ghcb_shutdowns, 1u);
}

TEST_F(Driver, ASetupDataListCutByTheIdentityMapIsWarnedAboutOnceTheConsoleIsUp) {
  set_cmdline("nokaslr earlyprintk=ttyS0");
  // Set by hand to stand for a node that the identity map had to leave out. Just eight bytes
  // remain between this address and 2^64. The variable is global, so it is cleared again after the
  // run.
  setup_data_cut_node = 0xffff'ffff'ffff'fff8;
  boot_unpack_main(&bp, default_output);
  setup_data_cut_node = 0;
  EXPECT_NE(serial_text().find("\n\nsetup_data node at 0xfffffffffffffff8 cannot be mapped: the "
                               "list ends before it\n\n"),
            std::string::npos)
      << serial_text();
}

TEST_F(Driver, ARamDiskUnderTheFixedOutputIsWarnedAboutBeforeUnpacking) {
  set_cmdline("nokaslr earlyprintk=ttyS0");
  const std::string warning =
      "\n\nRAM disk at 0x1000000 overlaps the kernel's area at 0x1000000: it will be damaged\n\n";
  struct overlap_case {
    u64 initrd, size;
    bool warned;
  };
  // The kernel's area includes its start and excludes its end, so a RAM disk that merely touches
  // either edge draws no warning. In the last row 0x80'0000 + (2^64 - 1) would wrap to 0x7f'ffff,
  // below the area; the overlap must be found all the same.
  const overlap_case cases[] = {
      {default_output, 0x68'0000, true},                    // over the area's start
      {default_output + carried_needed - 1, 0x1000, true},  // over its last byte
      {default_output - 0x1000, 0x1000, false},             // ends where the area starts
      {default_output + carried_needed, 0x1000, false},     // starts where it ends
      {0x80'0000, ~0ull, true},                             // a size beyond memory
  };
  for (const overlap_case &c : cases) {
    com1.transmitted.clear();
    boot_params_set_ramdisk_image(&bp, c.initrd);
    boot_params_set_ramdisk_size(&bp, c.size);
    size_t at_unpack = 0;
    // Notes how much had been sent when unpacking began, to tell a warning given in time from a
    // late one.
    driver_fakes().on_unpack = [&] { at_unpack = com1.transmitted.size(); };
    boot_unpack_main(&bp, default_output);
    const std::string text = serial_text();
    const bool warned = text.find(" overlaps the kernel's area at 0x1000000: it will be damaged") !=
                        std::string::npos;
    EXPECT_EQ(warned, c.warned) << std::hex << c.initrd << " " << c.size << "\n" << text;
    // The full text names the RAM disk's address, 0x1000000, so it is compared just for the row
    // that starts there.
    if (c.initrd == default_output) {
      EXPECT_NE(text.substr(0, at_unpack).find(warning), std::string::npos)
          << "before the unpacking";
    }
  }
}

TEST_F(Driver, WithoutNmisNothingIsPrintedAfterUnpacking) {
  set_cmdline("nokaslr earlyprintk=ttyS0");
  size_t before_unpack = 0;
  driver_fakes().on_unpack = [&] { before_unpack = com1.transmitted.size(); };
  boot_unpack_main(&bp, default_output);
  // Equal counts mean that nothing was sent from the start of unpacking onwards. The check for a
  // nonzero count rules out passing merely because the console was silent throughout.
  EXPECT_EQ(com1.transmitted.size(), before_unpack);
  EXPECT_GT(before_unpack, 0u);
}

}  // namespace
}  // namespace orvex
