// PCI option ROMs copied into setup_data nodes, and the early DMA quiesce,
// over the stand-in firmware's PCI I/O devices in both widths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drivers/firmware/efi/stub/optional_steps.h"
#include "orvex/pci_config.h"
#include "tests/support/fake_efi_devices.h"
#include "tests/unit/efi_road/road_fixture.h"

namespace orvex {
namespace {

using test::fake_efi_pci_device;
using test::fake_efi_width;

// These aliases keep the constructor calls in the tests below short. The display, network and
// bridge classes are what the quiesce tests tell apart.
constexpr u16 class_vga = pci::class_display_vga;
constexpr u16 class_network = pci::class_network_ethernet;
constexpr u16 class_bridge = pci::class_bridge_pci;
using pci::command_bus_master;

// At namespace scope the captureless lambda in attach() can name it without a capture. It outlives
// each test, so the fixture's constructor clears it; otherwise one test's node list would leak
// into the next.
boot_params pci_params;

// Byte i is seed + 7 * i modulo 256, so seed 3 gives 3, 10, 17 and so on. Neighbouring bytes
// differ, which lets a memcmp catch a copy that is shifted or cut short.
std::vector<u8> rom_bytes(size_t n, u8 seed) {
  std::vector<u8> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = static_cast<u8>(seed + i * 7);
  return v;
}

class EfiPciRoms : public test::RoadTest {
 protected:
  EfiPciRoms() { std::memset(&pci_params, 0, sizeof pci_params); }

  void attach() {
    fw.run([] { efi_setup_pci_roms(&pci_params); });
  }
  // Follows the next links from the setup header until a zero link. The cap of 16 ends the walk if
  // a broken list loops back on itself. Nodes of other types are cast as well, so for those just
  // the common setup_data fields may be read.
  std::vector<const pci_setup_rom *> nodes() const {
    std::vector<const pci_setup_rom *> out;
    for (u64 at = pci_params.hdr.setup_data; at != 0 && out.size() < 16;
         at = reinterpret_cast<const setup_data *>(at)->next)
      out.push_back(reinterpret_cast<const pci_setup_rom *>(at));
    return out;
  }
  // Memory that backs a ROM of any size.
  u64 backing(u64 size) {
    // The block is not freed here, so a test that uses this helper cannot expect a pool count of
    // zero at its end.
    void *p = nullptr;
    EXPECT_EQ(fw.allocate_pool(EfiBootServicesData, size, &p), EFI_SUCCESS);
    std::memset(p, 0x5a, size);
    return reinterpret_cast<uintptr_t>(p);
  }
};

TEST_P(EfiPciRoms, NodeHoldsTheDeviceAndItsRom) {
  fake_efi_pci_device vga(fw, 0x1234, 0x1111, class_vga, 0, 2, 0);
  const auto rom = rom_bytes(0x9c00, 3);
  vga.set_rom(rom);
  fake_efi_pci_device nic(fw, 0x8086, 0x100e, class_network, 1, 0, 3, 0);
  attach();
  const auto n = nodes();
  ASSERT_EQ(n.size(), 1u) << "a device without a ROM gets no node";
  const pci_setup_rom &r = *n[0];
  EXPECT_EQ(r.type, SETUP_PCI);
  // len covers the ROM and 0x30 bytes of fixed fields, 0x9c30 in all, while pcilen counts the ROM
  // bytes alone.
  EXPECT_EQ(r.len, 0x9c00u + 0x30);
  EXPECT_EQ(r.pcilen, 0x9c00u);
  EXPECT_EQ(r.vendor, 0x1234);
  EXPECT_EQ(r.devid, 0x1111);
  EXPECT_EQ(r._pad, 0u);
  EXPECT_EQ(r.segment, 0u);
  EXPECT_EQ(r.bus, 0u);
  EXPECT_EQ(r.device, 2u);
  EXPECT_EQ(r.function, 0u);
  EXPECT_EQ(std::memcmp(r.romdata, rom.data(), rom.size()), 0);
  EXPECT_EQ(fw.console_text(), "");
}

TEST_P(EfiPciRoms, RomSizeLimits) {
  struct row {
    u64 size;
    bool image;
    bool node;
  };
  // A ROM gets a node when its image pointer is non-null and its size is from 1 byte to 16 MiB
  // inclusive. 0x100'0000 is the last size accepted, and one byte more is skipped.
  const row rows[] = {{0x100'0000, true, true}, {0x100'0001, true, false}, {0, true, false}, {0x1000, false, false},
                      {1, true, true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.size);
    // Without this the node of an earlier row would still be on the list and be counted again.
    std::memset(&pci_params, 0, sizeof pci_params);
    fake_efi_pci_device dev(fw, 0x1af4, 0x1000, class_network, 1);
    // The extra byte keeps the request non-zero in the row of size 0. That row then has a real
    // image pointer, and the size alone rules it out.
    dev.set_rom_fields(r.size, r.image ? backing(r.size + 1) : 0);
    attach();
    EXPECT_EQ(nodes().size(), r.node ? 1u : 0u);
  }
}

TEST_P(EfiPciRoms, NodesFollowTheLoadersInHandleOrder) {
  static setup_data loader[2];
  loader[0].next = reinterpret_cast<uintptr_t>(&loader[1]);
  loader[0].type = 0x1234;
  loader[1].next = 0;
  loader[1].type = 0x1235;
  // The list already has two entries when the ROMs are added, so the new nodes must go after its
  // tail and leave the head as it is.
  pci_params.hdr.setup_data = reinterpret_cast<uintptr_t>(&loader[0]);
  fake_efi_pci_device a(fw, 0x1111, 1, class_vga, 0, 1);
  a.set_rom(rom_bytes(0x200, 1));
  fake_efi_pci_device b(fw, 0x2222, 2, class_network, 0, 2);
  b.set_rom(rom_bytes(0x400, 2));
  attach();
  const auto n = nodes();
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(n[0]->type, 0x1234u);
  EXPECT_EQ(n[1]->type, 0x1235u);
  EXPECT_EQ(n[2]->vendor, 0x1111);
  EXPECT_EQ(n[3]->vendor, 0x2222);
}

// The faulty device is created before the good one, so a pass that stopped at the first failure
// would yield no node at all. A failed location read is the one case that prints nothing.
TEST_P(EfiPciRoms, FailuresFreeTheNodeAndGoOn) {
  struct row {
    const char *what;
    const char *console;
    int fail_read_at;  // -1: none
    bool fail_location;
    bool fail_alloc;
  };
  const row rows[] = {
      {"vendor", "EFI stub: ERROR: Failed to read rom->vendor\n", pci::reg_vendor_id, false, false},
      {"device", "EFI stub: ERROR: Failed to read rom->devid\n", pci::reg_device_id, false, false},
      {"location", "", -1, true, false},
      {"allocation", "EFI stub: ERROR: Failed to allocate memory for 'rom'\n", -1, false, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::memset(&pci_params, 0, sizeof pci_params);
    fw.clear_console();
    fake_efi_pci_device bad(fw, 0x1111, 1, class_network, 1);
    bad.set_rom(rom_bytes(0x800, 1));
    if (r.fail_read_at >= 0)
      bad.fail_read_at.push_back(static_cast<u32>(r.fail_read_at));
    if (r.fail_location)
      bad.location_status = EFI_DEVICE_ERROR;
    fake_efi_pci_device good(fw, 0x2222, 2, class_network, 2);
    good.set_rom(rom_bytes(0x800, 2));
    // The handle buffer is the first pool block, the first node the second.
    if (r.fail_alloc)
      fw.fail_call("AllocatePool", 2, EFI_OUT_OF_RESOURCES);
    // Taken anew for each row, because the good node of an earlier row is still allocated. The
    // growth of one also shows that the handle buffer was given back.
    const u64 before = fw.outstanding_pool_blocks();
    attach();
    const auto n = nodes();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0]->vendor, 0x2222);
    EXPECT_EQ(fw.outstanding_pool_blocks(), before + 1) << "only the good node stays allocated";
    EXPECT_EQ(fw.console_text(), r.console);
  }
}

TEST_P(EfiPciRoms, HandleBufferFailures) {
  fake_efi_pci_device dev(fw, 0x1111, 1, class_network, 1);
  dev.set_rom(rom_bytes(0x100, 1));
  fw.fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  attach();
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n");
  fw.clear_console();
  // The count starts when the failure is armed. The second call comes after the handle buffer has
  // been allocated, so the zero pool count below shows that this path frees it.
  fw.fail_call("LocateHandle", 2, EFI_DEVICE_ERROR);
  attach();
  EXPECT_EQ(fw.console_text(), "");
  EXPECT_TRUE(nodes().empty());
  EXPECT_EQ(fw.outstanding_pool_blocks(), 0u);
}

// With no handles to fetch, both passes must stop before they allocate a buffer, and having no
// devices is not an error worth a message.
TEST_P(EfiPciRoms, NoPciDevicesIsSilent) {
  attach();
  fw.run([] { efi_disable_early_pci_dma(); });
  EXPECT_TRUE(nodes().empty());
  EXPECT_EQ(fw.console_text(), "");
  EXPECT_EQ(fw.calls("AllocatePool"), 0);
}

using EfiPciQuiesce = EfiPciRoms;

// The number after the class is the bus. Of the three endpoints just the network card on bus 2
// loses its driver: the display on bus 1 and the card on bus 0 stay connected. Bridges are handled
// through their command register instead.
TEST_P(EfiPciQuiesce, DisconnectsOffRootDevicesAndStopsBridges) {
  fake_efi_pci_device display(fw, 0x1234, 0x1111, class_vga, 1);
  fake_efi_pci_device nic(fw, 0x8086, 0x100e, class_network, 2);
  fake_efi_pci_device root_nic(fw, 0x8086, 0x100f, class_network, 0);
  fake_efi_pci_device bridge(fw, 0x1b36, 0x000c, class_bridge, 0);
  // Bus mastering is bit 2, so 0x0507 must become 0x0503 with the other command bits kept.
  bridge.set_config_word(pci::reg_command, 0x0507);
  fake_efi_pci_device idle_bridge(fw, 0x1b36, 0x000c, class_bridge, 0);
  idle_bridge.set_config_word(pci::reg_command, 0x0003);
  fw.run([] { efi_disable_early_pci_dma(); });
  const auto calls = fw.calls_of("DisconnectController");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args.at(0), nic.handle);
  EXPECT_EQ(bridge.config_word(pci::reg_command), 0x0507 & ~command_bus_master);
  EXPECT_TRUE(idle_bridge.writes.empty()) << "a bridge not mastering is not written";
  EXPECT_EQ(fw.console_text(), "");
  EXPECT_EQ(fw.outstanding_pool_blocks(), 0u);
}

TEST_P(EfiPciQuiesce, FailedWriteIsReportedAndThePassGoesOn) {
  fake_efi_pci_device first(fw, 0x1b36, 0x000c, class_bridge, 0);
  first.set_config_word(pci::reg_command, 0x0007);
  first.fail_writes = true;
  fake_efi_pci_device second(fw, 0x1b36, 0x000c, class_bridge, 0);
  second.set_config_word(pci::reg_command, 0x0007);
  fw.run([] { efi_disable_early_pci_dma(); });
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: Failed to disable PCI busmastering\n");
  EXPECT_EQ(second.config_word(pci::reg_command), 0x0003);
}

// The first run fails at the first locate call, the second run at the call that follows the
// buffer's allocation. Both print the same line, hence the doubled text, whereas the ROM pass
// above stays silent in the second case.
TEST_P(EfiPciQuiesce, LocateFailuresAreReported) {
  fake_efi_pci_device dev(fw, 0x1b36, 0x000c, class_bridge, 0);
  fw.fail_call("LocateHandle", 1, EFI_DEVICE_ERROR);
  fw.run([] { efi_disable_early_pci_dma(); });
  fw.fail_call("LocateHandle", 2, EFI_DEVICE_ERROR);
  fw.run([] { efi_disable_early_pci_dma(); });
  EXPECT_EQ(fw.console_text(),
            "EFI stub: ERROR: Failed to locate PCI I/O handles\nEFI stub: ERROR: Failed to locate PCI I/O handles\n");
  EXPECT_EQ(fw.outstanding_pool_blocks(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Widths, EfiPciRoms, testing::Values(fake_efi_width::x64, fake_efi_width::ia32),
                         testing::PrintToStringParamName());
// The alias names the same class, but GoogleTest registers parameterised tests under the suite
// name written in TEST_P, so this suite needs an instantiation of its own.
INSTANTIATE_TEST_SUITE_P(Widths, EfiPciQuiesce, testing::Values(fake_efi_width::x64, fake_efi_width::ia32),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace orvex
