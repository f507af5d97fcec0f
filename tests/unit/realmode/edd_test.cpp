// The disk survey: EDD records, MBR signatures and the "edd=" options.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "boot/setup/bios_probes.h"
#include "orvex/setup_layout.h"
#include "tests/unit/realmode/realmode_fixture.h"

namespace orvex::test {
namespace {

// What the scripted BIOS knows about one drive. A drive that is not in the map fails both the
// extensions query and the sector read.
struct disk {
  bool extensions = true;
  u16 sector_size = 512;
  u32 signature = 0;
  bool boot_flag = true;
};

class edd_test : public realmode_test {
 protected:
  // These tests call the survey directly, without the main sequence that works out the heap end,
  // so it is set by hand.
  edd_test() { setup_heap_end = 0xFBF0; }

  // The handlers look drives up in disks_ when they are called, so the map is stored in the
  // fixture and outlives this call.
  void script(std::map<u8, disk> disks) {
    disks_ = std::move(disks);
    machine.on(0x13, 0x41, [this](const bios_regs &in, bios_regs &out) {
      auto d = disks_.find(in.dl);
      if (d == disks_.end() || !d->second.extensions) {
        out.eflags = 1;
        out.ah = 1;
        return;
      }
      EXPECT_EQ(in.bx, 0x55AA);
      out.eflags = 0;
      // The caller passes 0x55AA and must get the two bytes swapped back as proof that the
      // extensions exist. Version 0x30 and interface bits 7 end up in the record.
      out.bx = 0xAA55;
      out.ah = 0x30;
      out.cx = 7;
    });
    machine.on(0x13, 0x48, [this](const bios_regs &in, bios_regs &out) {
      edd_device_params p{};
      // Only the length word is taken from the caller, who offers 74 bytes. The answer fills and
      // copies just 0x1E of them, as a BIOS with the shorter table does.
      std::memcpy(&p, machine.buffer(in.ds, in.si), 2);
      EXPECT_EQ(p.length, 74);
      p.length = 0x1E;
      p.bytes_per_sector = disks_[in.dl].sector_size;
      p.number_of_sectors = 2048;
      std::memcpy(machine.buffer(in.ds, in.si), &p, 0x1E);
      out.eflags = 0;
    });
    machine.on(0x13, 0x08, [](const bios_regs &, bios_regs &out) {
      out.eflags = 0;
      out.ch = 0x12;
      // The top two bits of CL are bits 8 and 9 of the cylinder and the low six are the sector
      // count, so with CH 0x12 the cylinder is 0x312, or 786.
      out.cl = 0xC0 | 63;
      out.dh = 15;
    });
    machine.on(0x13, 0x02, [this](const bios_regs &in, bios_regs &out) {
      // One sector is asked for, at cylinder 0, head 0, sector 1, which is the MBR.
      EXPECT_EQ(in.ax, 0x0201);
      EXPECT_EQ(in.cx, 1);
      EXPECT_EQ(in.dh, 0);
      // The read is recorded before the drive is looked up, so attempts on absent drives are
      // counted too.
      reads.push_back({in.dl, in.bx});
      auto d = disks_.find(in.dl);
      if (d == disks_.end()) {
        out.eflags = 1;
        return;
      }
      u8 *sector = machine.buffer(in.es, in.bx);
      std::memcpy(sector + 0x1B8, &d->second.signature, 4);
      if (d->second.boot_flag) {
        sector[510] = 0x55;
        sector[511] = 0xAA;
      }
      out.eflags = 0;
    });
  }
  std::map<u8, disk> disks_;
  std::vector<std::pair<u8, u16>> reads;  // drive, buffer offset
};

TEST_F(edd_test, one_disk_record_and_signature) {
  set_cmdline("root=/dev/sda1");  // without any command line "quiet" counts as given
  script({{0x80, disk{true, 512, 0xDEADBEEF, true}}});
  edd_disk_survey();
  ASSERT_EQ(setup_boot_params.eddbuf_entries, 1);
  const edd_info &e = setup_boot_params.eddbuf[0];
  EXPECT_EQ(e.device, 0x80);
  EXPECT_EQ(e.version, 0x30);
  EXPECT_EQ(e.interface_support, 7);
  EXPECT_EQ(e.params.number_of_sectors, 2048u);
  EXPECT_EQ(e.legacy_max_cylinder, 0x12 + 0xC0 * 4);
  EXPECT_EQ(e.legacy_max_head, 15);
  EXPECT_EQ(e.legacy_sectors_per_track, 63);
  EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, 1);
  EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[0], 0xDEADBEEFu);
  EXPECT_EQ(reads.size(), 16u);  // every drive number is read, answered or not
  EXPECT_EQ(machine.teletype, "Probing EDD (edd=off to disable)... ok\r\n");
}

TEST_F(edd_test, seven_disks_fill_six_records_and_seven_signatures) {
  std::map<u8, disk> disks;
  // The signature carries the drive number, so slot 6 must hold 0x1000 + 0x86 = 0x1086. The
  // records stop at six, while the signature table goes on.
  for (u8 d = 0x80; d < 0x87; ++d)
    disks[d] = disk{true, 512, 0x1000u + d, true};
  script(disks);
  edd_disk_survey();
  EXPECT_EQ(setup_boot_params.eddbuf_entries, 6);
  EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, 7);
  EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[6], 0x1086u);
}

TEST_F(edd_test, entries_count_up_to_the_last_valid_mbr) {
  script({{0x80, disk{true, 512, 1, true}}, {0x81, disk{false, 512, 2, false}}, {0x82, disk{false, 512, 3, true}}});
  edd_disk_survey();
  EXPECT_EQ(setup_boot_params.eddbuf_entries, 1);
  // Drive 0x81 has no boot flag, but 0x82 after it does, so the count is 2 + 1 = 3 and not the
  // number of valid sectors. Slot 1 keeps the signature that was read from 0x81.
  EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, 3);
  EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[1], 2u);
}

TEST_F(edd_test, options) {
  struct {
    const char *line;
    int records, signatures;
    // Sixteen extension queries plus the two parameter calls for the one drive make 18. Reading
    // the MBR of sixteen drive numbers brings that to 34.
    size_t disk_calls;
    const char *text;
  } cases[] = {
      {"edd=off", 0, 0, 0, ""},
      {"edd=skip", 1, 0, 18, "Probing EDD (edd=off to disable)... ok\r\n"},
      {"edd=skipmbr quiet", 1, 0, 18, ""},
      {"edd=on quiet", 1, 1, 34, ""},
      {"edd=bogus", 1, 1, 34, "Probing EDD (edd=off to disable)... ok\r\n"},
  };
  for (const auto &c : cases) {
    // The reset also clears the heap end and the header in boot_params. Both are put back, since
    // the signature pass needs a usable heap.
    setup_state_reset();
    setup_heap_end = 0xFBF0;
    copy_header();
    machine.calls.clear();
    machine.teletype.clear();
    set_cmdline(c.line);
    script({{0x80, disk{true, 512, 9, true}}});
    edd_disk_survey();
    EXPECT_EQ(setup_boot_params.eddbuf_entries, c.records) << c.line;
    EXPECT_EQ(setup_boot_params.edd_mbr_sig_buf_entries, c.signatures) << c.line;
    EXPECT_EQ(machine.calls.size() - machine.calls_to(0x10, 0x0E).size(), c.disk_calls) << c.line;
    EXPECT_EQ(machine.teletype, c.text) << c.line;
  }
}

TEST_F(edd_test, no_heap_no_signatures) {
  // Only the copy in boot_params is changed, since that is the one the survey consults. The EDD
  // record needs no heap and is still made.
  setup_boot_params.hdr.loadflags &= ~loadflags_can_use_heap;
  script({{0x80, disk{}}});
  edd_disk_survey();
  EXPECT_EQ(setup_boot_params.eddbuf_entries, 1);
  EXPECT_TRUE(reads.empty());
}

TEST_F(edd_test, the_sector_buffer_is_aligned_and_stays_inside_the_heap) {
  // Segment 0x1010: the image ends at linear 0x10100 + the image end; a 4 KiB
  // sector needs the next 4 KiB boundary.
  machine.segment = 0x1010;
  script({{0x80, disk{true, 4096, 5, true}}, {0x81, disk{true, 512, 6, true}}});
  const u32 image_end = 0x10100 + setup_image_end;
  // The boundary is a linear address, while the buffer is addressed by its offset. Linear 0x11000
  // is offset 0xF00 in this segment, so rounding the offset alone would give the wrong place.
  const u32 aligned = (image_end + 4095) / 4096 * 4096 - 0x10100;
  // The 4 KiB buffer ends exactly at the heap end, which still counts as fitting.
  setup_heap_end = aligned + 4096;
  edd_disk_survey();
  ASSERT_GE(reads.size(), 2u);
  EXPECT_EQ(reads[0].second, aligned);
  EXPECT_EQ(reads[1].second, (image_end + 511) / 512 * 512 - 0x10100);
  EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[0], 5u);
  // One byte less of heap: the 4 KiB buffer would run into the stack.
  const setup_header hdr = setup_boot_params.hdr;
  // The reset would also lose the heap flag, and then no drive would be read at all, so the header
  // is saved and restored around it.
  setup_state_reset();
  setup_boot_params.hdr = hdr;
  reads.clear();
  setup_heap_end = aligned + 4095;
  edd_disk_survey();
  ASSERT_FALSE(reads.empty());
  // Drive 0x80 is skipped without a read, and its signature slot stays zero. The 512-byte sector
  // of 0x81 still fits.
  EXPECT_EQ(reads[0].first, 0x81);
  EXPECT_EQ(setup_boot_params.edd_mbr_sig_buffer[0], 0u);
}

}  // namespace
}  // namespace orvex::test
