/*
 * Builds small gzip-compressed ELF kernels, unpacks them and checks the placed bytes, the returned
 * entry offset and the failure reports. crafted_kernel lays out segments, relocatable fields and
 * the relocation trailer; the fixture compresses that image and passes it to
 * unpack_kernel_payload. Inflation failures return unpack_failed with one message through
 * record_error, while bad ELF or relocation data goes to throw_fatal, which leaves by an
 * exception. The boot heap and the error list are global, so tests that loop over cases call SetUp
 * again for a clean start.
 */
#include "boot/common/unpack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "boot/common/boot_heap.h"
#include "tests/support/kernel_payload_builder.h"

namespace orvex {
namespace {

using test::bytes;

constexpr u64 page = 0x1000;
// One step of the 2 MiB segment alignment. The tests pass kernel_link_phys + delta as the virtual
// address, and the relocations must then shift by exactly delta.
constexpr u64 delta = 0x20'0000;
// The end of the placed segments: B starts at 0x2000 and is 0x800 long. A relocation at this very
// offset is still accepted.
constexpr u64 reloc_bound = 0x2800;

// Offsets in the placed image of the fields the crafted kernel relocates.
constexpr u64 field64 = 0x100;
constexpr u64 field32 = 0x204;
// Directly after field32. Its value is close to 2^32, so adding delta overflows and only the low
// 32 bits may remain.
constexpr u64 field32_wraps = 0x208;
// Lies in segment B, 8 bytes from its start, so it is found only if B was placed at 0x2000. Its
// value goes down by delta instead of up.
constexpr u64 field_inverse = 0x2008;
// Holds an ordinary value but is in none of the lists, so it must come through relocation
// unchanged.
constexpr u64 field_untouched = 0x300;

struct fatal_exit {
  std::string message;
};

// The callbacks receive nothing but the message, so the list they fill has to be global.
std::vector<std::string> errors;
void record_error(const char *message) { errors.emplace_back(message); }
// Throwing keeps the unpacker from running on after a fatal error and hands the message to the
// test that catches it.
void throw_fatal(const char *message) { throw fatal_exit{message}; }

// Two PT_LOADs and a note: segment A at file 0x1000 placed at 0, segment B
// at file 0x3000 placed at 0x2000; the trailer follows, padded so that the
// inflated data ends exactly at a guard page.
struct crafted_kernel {
  test::crafted_elf elf;
  std::vector<u32> list64{test::reloc_word(field64)};
  std::vector<u32> inverse{test::reloc_word(field_inverse)};
  std::vector<u32> list32{test::reloc_word(field32), test::reloc_word(field32_wraps)};
  bytes trailer_override;
  bool use_trailer_override = false;
  std::function<void(bytes &)> patch;  // applied to the finished inflated data

  crafted_kernel() {
    // The unpacker returns the entry relative to kernel_link_phys, so a successful run yields 0x42
    // whatever the virtual address is.
    elf.entry = kernel_link_phys + 0x42;
    // Tests change the load segments through indexes 0 and 2. The note between them has an
    // alignment of 4, which would be fatal for a load segment, so it also shows that other header
    // types are passed over.
    elf.phdrs = {
        {pt_load, pf_r | pf_x, 0x1000, kernel_link_virt, kernel_link_phys, 0x1000, 0x1000, load_segment_align},
        {pt_note, 0, 0x2800, 0, 0, 0x40, 0x40, 4},
        {pt_load, pf_r | pf_w, 0x3000, kernel_link_virt + 0x2000, kernel_link_phys + 0x2000, 0x800, 0x800,
         load_segment_align},
    };
    // Leaves unused space after segment B, which ends at 0x3800 in the file, so the trailer does
    // not touch segment data.
    elf.file_size = 0x4000;
  }

  bytes inflated() const {
    bytes trailer = use_trailer_override ? trailer_override : test::reloc_trailer(list64, inverse, list32);
    // The padding is added to a copy. inflated() can then be called several times on one kernel
    // and gives the same size each time.
    test::crafted_elf e = elf;
    u64 total = e.file_size + trailer.size();
    // Pads before the trailer, so the trailer stays at the very end. A 64-byte trailer makes the
    // total 0x4040, the padding 0xFC0 and the result 0x5000. The outer remainder keeps an already
    // full page from gaining another one.
    e.file_size += (page - total % page) % page;
    bytes file = test::elf_file(e);
    // Segment contents: a pattern, then the fields at their file offsets.
    for (u64 i = 0x1000; i < 0x2000; ++i) file[i] = static_cast<u8>(i * 7);
    // A different multiplier from segment A's, so that bytes of one segment placed where the other
    // belongs do not match.
    for (u64 i = 0x3000; i < 0x3800; ++i) file[i] = static_cast<u8>(i * 13);
    test::put_u64(file, 0x1000 + field64, kernel_link_virt + 0x1234);
    test::put_u32(file, 0x1000 + field32, static_cast<u32>(kernel_link_virt + 0x40));
    test::put_u32(file, 0x1000 + field32_wraps, 0xFFFF'FF00);
    // Turns the placed offset into a file offset: 0x2008 - 0x2000 + 0x3000 = 0x3008.
    test::put_u32(file, 0x3000 + field_inverse - 0x2000, 0x7eff'e000);
    test::put_u64(file, 0x1000 + field_untouched, 0x1122'3344'5566'7788);
    file.insert(file.end(), trailer.begin(), trailer.end());
    // Comes last so that a patch can overwrite anything, the trailer included.
    if (patch) patch(file);
    return file;
  }
};

class Unpack : public ::testing::Test {
 protected:
  // Leaves the heap bounds unset; a test that needs its own limits or an earlier block sets them
  // before unpacking.
  void SetUp() override {
    boot_heap_reset();
    errors.clear();
  }

  u64 unpack(const bytes &member, u32 output_size, u8 *output, u64 virt_addr,
             u64 bound = reloc_bound) {
    kernel_payload_desc desc{member.data(), static_cast<u32>(member.size()), output_size, bound};
    return unpack_kernel_payload(desc, reinterpret_cast<u64>(output), virt_addr, record_error, throw_fatal);
  }

  // Unpacks the crafted kernel into an area that ends at a guard page.
  u64 unpack_crafted(const crafted_kernel &k, u64 virt_addr, std::unique_ptr<test::guarded_area> *area,
                     bytes *inflated = nullptr, u64 bound = reloc_bound) {
    // The area is exactly as large as the inflated data, so touching even one byte beyond it hits
    // the guard page.
    bytes data = k.inflated();
    *area = std::make_unique<test::guarded_area>(data.size());
    if (inflated) *inflated = data;
    return unpack(test::gzip_member(data), static_cast<u32>(data.size()), (*area)->data(), virt_addr, bound);
  }

  // Returns a text that matches no expected message when nothing fatal happens, so a missing halt
  // shows up as a plain string mismatch.
  std::string fatal_of(const crafted_kernel &k, u64 virt_addr = kernel_link_phys + delta,
                       u64 bound = reloc_bound) {
    std::unique_ptr<test::guarded_area> area;
    try {
      unpack_crafted(k, virt_addr, &area, nullptr, bound);
    } catch (const fatal_exit &f) {
      return f.message;
    }
    return "(no fatal)";
  }
};

TEST_F(Unpack, PlacesAndRelocates) {
  crafted_kernel k;
  std::unique_ptr<test::guarded_area> area;
  bytes data;
  boot_heap_set_bounds();
  ASSERT_NE(boot_heap_alloc(8), nullptr);  // a block from before: the count must come back to 1
  EXPECT_EQ(unpack_crafted(k, kernel_link_phys + delta, &area, &data), 0x42u);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(boot_heap_live_count, 1);

  const u8 *out = area->data();
  // The 64-bit field takes the whole delta. The wrapping field goes from 0xFFFF'FF00 to
  // 0x001F'FF00, and the inverse one from 0x7eff'e000 to 0x7edf'e000.
  EXPECT_EQ(test::get_u64(out + field64), kernel_link_virt + 0x1234 + delta);
  EXPECT_EQ(test::get_u32(out + field32), static_cast<u32>(kernel_link_virt + 0x40 + delta));
  EXPECT_EQ(test::get_u32(out + field32_wraps), static_cast<u32>(0xFFFF'FF00 + delta));
  EXPECT_EQ(test::get_u32(out + field_inverse), 0x7eff'e000 - delta);
  EXPECT_EQ(test::get_u64(out + field_untouched), 0x1122'3344'5566'7788u);
  // Every other byte of both segments as it was in the file.
  for (u64 i = 0; i < 0x1000; ++i) {
    // field32 and field32_wraps adjoin, so one range from 0x204 to 0x20C covers both.
    // field_untouched is not excluded and is compared here as well.
    bool field = (i >= field64 && i < field64 + 8) || (i >= field32 && i < field32_wraps + 4);
    if (!field) {
      ASSERT_EQ(out[i], data[0x1000 + i]) << "at " << i;
    }
  }
  for (u64 i = 0; i < 0x800; ++i) {
    bool field = i + 0x2000 >= field_inverse && i + 0x2000 < field_inverse + 4;
    if (!field) {
      ASSERT_EQ(out[0x2000 + i], data[0x3000 + i]) << "at " << 0x2000 + i;
    }
  }
}

TEST_F(Unpack, ThirtyTwoBitFieldsTakeOnlyTheLowHalfOfDelta) {
  crafted_kernel k;
  std::unique_ptr<test::guarded_area> area;
  // The low half of 0x1'0020'0000 is again 0x20'0000. The 32-bit fields must end up as they would
  // with delta alone, while the 64-bit field also gains the 4 GiB.
  u64 big = 0x1'0000'0000 + delta;
  unpack_crafted(k, kernel_link_phys + big, &area);
  EXPECT_EQ(test::get_u64(area->data() + field64), kernel_link_virt + 0x1234 + big);
  EXPECT_EQ(test::get_u32(area->data() + field32), static_cast<u32>(kernel_link_virt + 0x40 + delta));
  EXPECT_EQ(test::get_u32(area->data() + field_inverse), 0x7eff'e000 - delta);
}

// Passing the link address itself as the virtual address makes the shift zero, so relocation has
// nothing to do and has to be skipped as a whole.
TEST_F(Unpack, DeltaZeroLeavesThePlacedBytesAndNeverReadsTheTrailer) {
  crafted_kernel reference;
  crafted_kernel k;
  // A trailer that would be fatal if it were read: no zero word, places far out.
  k.trailer_override = bytes(64, 0xEE);
  k.use_trailer_override = true;
  std::unique_ptr<test::guarded_area> area;
  bytes data;
  EXPECT_EQ(unpack_crafted(k, kernel_link_phys, &area, &data), 0x42u);
  // Compares the whole segment, relocatable fields included: file offset 0x1000 goes to the start
  // of the output.
  EXPECT_EQ(0, std::memcmp(area->data(), data.data() + 0x1000, 0x1000));
  EXPECT_EQ(0, std::memcmp(area->data() + 0x2000, data.data() + 0x3000, 0x800));
}

// The shift is not zero here, so the lists are walked, but they hold only their terminators.
TEST_F(Unpack, EmptyTrailerChangesNothingAfterPlacement) {
  crafted_kernel k;
  k.list64.clear();
  k.inverse.clear();
  k.list32.clear();
  // Confirms that the padding still works with the shorter trailer, so the walk starts from the
  // true end of the data.
  ASSERT_EQ(k.inflated().size() % page, 0u);
  std::unique_ptr<test::guarded_area> area;
  bytes data;
  unpack_crafted(k, kernel_link_phys + delta, &area, &data);
  EXPECT_EQ(0, std::memcmp(area->data(), data.data() + 0x1000, 0x1000));
  EXPECT_EQ(0, std::memcmp(area->data() + 0x2000, data.data() + 0x3000, 0x800));
}

// The gzip checksum and length are not verified, and a stored file name is skipped. The alignment
// test asks only for a multiple of 2 MiB, which 0 and 4 MiB both are.
TEST_F(Unpack, AcceptsWhatTheReaderIgnores) {
  struct variant {
    const char *name;
    test::gzip_options gzip;
    u64 align;
  };
  for (const variant &v : {variant{"file name", {"kernel.bin", false, false}, load_segment_align},
                           variant{"wrong crc and isize", {nullptr, true, true}, load_segment_align},
                           variant{"p_align 0", {}, 0}, variant{"p_align 4 MiB", {}, 2 * load_segment_align}}) {
    SCOPED_TRACE(v.name);
    // The loop stays inside one test, so the heap and the error list have to be cleared by hand
    // for each variant.
    SetUp();
    crafted_kernel k;
    k.elf.phdrs[0].p_align = v.align;
    bytes data = k.inflated();
    test::guarded_area area(data.size());
    EXPECT_EQ(unpack(test::gzip_member(data, v.gzip), static_cast<u32>(data.size()), area.data(),
                     kernel_link_phys + delta),
              0x42u);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(test::get_u64(area.data() + field64), kernel_link_virt + 0x1234 + delta);
  }
}

// ---------------------------------------------------------------- inflation

struct inflation_case {
  const char *name;
  const char *message;
  // Returns the member to unpack and may change the output size or the heap.
  std::function<bytes(const bytes &inflated, u32 *output_size, bool *null_output)> make;
};

class UnpackInflationFailure : public Unpack, public ::testing::WithParamInterface<inflation_case> {};

TEST_P(UnpackInflationFailure, ReportsOnceAndRestoresTheHeap) {
  const inflation_case &c = GetParam();
  bytes inflated = crafted_kernel().inflated();
  u32 output_size = static_cast<u32>(inflated.size());
  bool null_output = false;
  // Must come before make, because some cases then lower boot_heap_end. Bounds that are already
  // set are kept by the unpacker, so the small heap is the one it uses.
  boot_heap_set_bounds();
  bytes member = c.make(inflated, &output_size, &null_output);
  // Taken after make and right before unpacking. An equal count afterwards shows that each failure
  // path frees what it had allocated.
  s32 live = boot_heap_live_count;
  // Two spare pages leave room for the case that claims four more output bytes than the stream
  // delivers.
  test::guarded_area area(inflated.size() + 2 * page);
  u64 result = unpack(member, output_size, null_output ? nullptr : area.data(), kernel_link_phys + delta);
  EXPECT_EQ(result, unpack_failed);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], c.message);
  EXPECT_EQ(boot_heap_live_count, live);
}

bytes plain(const bytes &inflated) { return test::gzip_member(inflated); }

INSTANTIATE_TEST_SUITE_P(
    Table, UnpackInflationFailure,
    ::testing::Values(
        inflation_case{"no_output", "Out of memory while allocating output buffer",
                       [](const bytes &d, u32 *, bool *null_output) {
                         *null_output = true;
                         return plain(d);
                       }},
        inflation_case{"no_room_for_the_stream", "Out of memory while allocating z_stream",
                       [](const bytes &d, u32 *, bool *) {
                         // Too small even for the first allocation, the z_stream.
                         boot_heap_end = boot_heap_start + 64;
                         return plain(d);
                       }},
        inflation_case{"no_room_for_the_workspace", "Out of memory while allocating workspace",
                       [](const bytes &d, u32 *, bool *) {
                         // Enough for the z_stream but not for the workspace, so the second
                         // allocation fails while the first is live and still has to be freed.
                         boot_heap_end = boot_heap_start + 1024;
                         return plain(d);
                       }},
        inflation_case{"nine_bytes", "Not a gzip file",
                       [](const bytes &d, u32 *, bool *) {
                         bytes m = plain(d);
                         // One byte short of the fixed header, although the bytes that are left
                         // are correct.
                         m.resize(9);
                         return m;
                       }},
        inflation_case{"bad_magic", "Not a gzip file",
                       [](const bytes &d, u32 *, bool *) {
                         bytes m = plain(d);
                         m[1] = 0x8C;
                         return m;
                       }},
        inflation_case{"file_name_to_the_end", "header error",
                       [](const bytes &, u32 *, bool *) {
                         // Flag 8 announces a name, but the input ends before its terminating
                         // zero.
                         return bytes{0x1F, 0x8B, 8, 8, 0, 0, 0, 0, 2, 3, 'k', 'e', 'r', 'n'};
                       }},
        inflation_case{"stream_cut_short", "read error",
                       [](const bytes &d, u32 *, bool *) {
                         bytes m = plain(d);
                         // 18 is the 10-byte header plus the 8 bytes of checksum and length at the
                         // end. Half of the deflate data stays, so the input runs out in the
                         // middle of the stream.
                         m.resize(10 + (m.size() - 18) / 2);
                         return m;
                       }},
        inflation_case{"corrupt_block", "uncompression error",
                       [](const bytes &, u32 *, bool *) {
                         // final block of the reserved type 3
                         return bytes{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 2, 3, 0x07, 0, 0, 0, 0};
                       }},
        inflation_case{"stream_ends_before_output_size", "uncompression error",
                       [](const bytes &d, u32 *output_size, bool *) {
                         *output_size = static_cast<u32>(d.size() + 4);
                         return plain(d);
                       }},
        inflation_case{"stream_longer_than_output_size", "uncompression error",
                       [](const bytes &d, u32 *output_size, bool *) {
                         *output_size = static_cast<u32>(d.size() - 4);
                         // The output is full while the stream still has four bytes to deliver, so
                         // its end is not reached.
                         return plain(d);
                       }},
        inflation_case{"empty_deflate_data", "read error",
                       [](const bytes &, u32 *, bool *) {
                         // A complete header with nothing behind it gets past the header check and
                         // fails only when the first compressed byte is needed.
                         return bytes{0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 2, 3};
                       }}),
    [](const auto &info) { return std::string(info.param.name); });

// The fixture left the bounds unset, so the unpacker has to set them itself. The count of 0 shows
// that its temporary blocks were given back.
TEST_F(Unpack, HeapBoundsAreSetWhenUnset) {
  crafted_kernel k;
  std::unique_ptr<test::guarded_area> area;
  unpack_crafted(k, kernel_link_phys, &area);
  EXPECT_EQ(boot_heap_start, reinterpret_cast<u64>(boot_heap_area));
  EXPECT_EQ(boot_heap_end, reinterpret_cast<u64>(boot_heap_area) + boot_heap_size);
  EXPECT_EQ(boot_heap_live_count, 0);
}

// ------------------------------------------------- placement and relocation

struct fatal_case {
  const char *name;
  const char *message;
  std::function<void(crafted_kernel &)> change;
};

class UnpackFatal : public Unpack, public ::testing::WithParamInterface<fatal_case> {};

// A fatal message must not be reported through the error callback as well, hence the check for an
// empty list.
TEST_P(UnpackFatal, HaltsWithItsMessage) {
  crafted_kernel k;
  GetParam().change(k);
  EXPECT_EQ(fatal_of(k), GetParam().message);
  EXPECT_TRUE(errors.empty());
}

// As a relocation offset, -1 is the byte just before the output.
u64 below_output() { return static_cast<u64>(-1); }

// Each row spoils one aspect of a kernel that otherwise unpacks. An ELF64 program header takes 56
// bytes: 2000 of them need 112000, more than the 65536-byte heap, and the larger file keeps them
// inside the image so that the allocation is what fails. 1000 of them need 56000, which the heap
// can hold but the small image cannot. The relocation rows use the byte before the output and the
// byte after the bound, one pair for each list.
INSTANTIATE_TEST_SUITE_P(
    Table, UnpackFatal,
    ::testing::Values(
        fatal_case{"elf_magic", "Kernel is not a valid ELF file",
                   [](crafted_kernel &k) { k.patch = [](bytes &d) { d[3] = 'f'; }; }},
        fatal_case{"phdrs_too_many_for_the_heap", "Failed to allocate space for phdrs",
                   [](crafted_kernel &k) { k.elf.phnum_override = 2000; k.elf.file_size = 0x20000; }},
        fatal_case{"alignment", "Alignment of LOAD segment isn't multiple of 2MB",
                   [](crafted_kernel &k) { k.elf.phdrs[2].p_align = 0x1000; }},
        fatal_case{"phdrs_outside", "Program headers outside of kernel image",
                   [](crafted_kernel &k) { k.elf.phnum_override = 1000; }},
        fatal_case{"segment_source_outside", "LOAD segment outside of kernel image",
                   [](crafted_kernel &k) { k.elf.phdrs[2].p_filesz = 0x10'0000; }},
        fatal_case{"segment_below_load_address", "LOAD segment outside of kernel image",
                   [](crafted_kernel &k) { k.elf.phdrs[2].p_paddr = kernel_link_phys - 0x1000; }},
        fatal_case{"segment_destination_outside", "LOAD segment outside of kernel image",
                   [](crafted_kernel &k) { k.elf.phdrs[2].p_paddr = kernel_link_phys + 0x10'0000; }},
        fatal_case{"entry_outside", "Kernel entry point outside of kernel image",
                   [](crafted_kernel &k) { k.elf.entry = 0x42; }},
        fatal_case{"reloc32_below_output", "32-bit relocation outside of kernel!\n",
                   [](crafted_kernel &k) { k.list32.push_back(test::reloc_word(below_output())); }},
        fatal_case{"reloc32_above_bound", "32-bit relocation outside of kernel!\n",
                   [](crafted_kernel &k) { k.list32.push_back(test::reloc_word(reloc_bound + 1)); }},
        fatal_case{"inverse_below_output", "inverse 32-bit relocation outside of kernel!\n",
                   [](crafted_kernel &k) { k.inverse.push_back(test::reloc_word(below_output())); }},
        fatal_case{"inverse_above_bound", "inverse 32-bit relocation outside of kernel!\n",
                   [](crafted_kernel &k) { k.inverse.push_back(test::reloc_word(reloc_bound + 1)); }},
        fatal_case{"reloc64_below_output", "64-bit relocation outside of kernel!\n",
                   [](crafted_kernel &k) { k.list64.push_back(test::reloc_word(below_output())); }},
        fatal_case{"reloc64_above_bound", "64-bit relocation outside of kernel!\n",
                   [](crafted_kernel &k) { k.list64.push_back(test::reloc_word(reloc_bound + 1)); }},
        fatal_case{"trailer_without_terminator", "Relocation lists run into the placed kernel",
                   [](crafted_kernel &k) {
                     // No zero word anywhere above the placed segments (which end at 0x2800).
                     k.patch = [](bytes &d) {
                       // Every word becomes a valid relocation of field32, so no single entry is
                       // refused. The walk goes down from the end without meeting a zero and must
                       // stop when it reaches the placed segments.
                       for (u64 at = 0x2800; at + 4 <= d.size(); at += 4) {
                         test::put_u32(d, at, test::reloc_word(field32));
                       }
                     };
                   }}),
    [](const auto &info) { return std::string(info.param.name); });

// The bound is inclusive: offset 0x2800 is accepted in all three lists, while the fatal table
// shows that 0x2801 is refused.
TEST_F(Unpack, PlaceExactlyAtTheBoundIsAccepted) {
  for (int list = 0; list < 3; ++list) {
    SCOPED_TRACE(list);
    SetUp();
    crafted_kernel k;
    (list == 0 ? k.list32 : list == 1 ? k.inverse : k.list64).push_back(test::reloc_word(reloc_bound));
    std::unique_ptr<test::guarded_area> area;
    EXPECT_EQ(unpack_crafted(k, kernel_link_phys + delta, &area), 0x42u);
  }
}

TEST_F(Unpack, FieldsReachingPastTheInflatedDataAreRefused) {
  // A bound beyond the data must not let a write run off its end: the last
  // field that fits is relocated (at any alignment), one byte further is not.
  struct end_case {
    int list;
    u64 width;
    const char *message;
  };
  const end_case cases[] = {{0, 4, "32-bit relocation outside of kernel!\n"},
                            {1, 4, "inverse 32-bit relocation outside of kernel!\n"},
                            {2, 8, "64-bit relocation outside of kernel!\n"}};
  for (const end_case &c : cases) {
    for (u64 back : {c.width, c.width + 3}) {
      // The 32-bit list is walked first: an unaligned field at the very end
      // would change its own next, unread entry.
      if (c.list == 0 && back != c.width) continue;
      SCOPED_TRACE(testing::Message() << "list " << c.list << " field " << back << " bytes before the end");
      SetUp();
      crafted_kernel k;
      std::vector<u32> &list = c.list == 0 ? k.list32 : c.list == 1 ? k.inverse : k.list64;
      // A placeholder entry gives the trailer its final length. The real offset depends on the
      // total size, which is known only once the entry is there, and replacing the word does not
      // change that size.
      list.push_back(test::reloc_word(field_untouched));
      const u64 size = k.inflated().size();
      list.back() = test::reloc_word(size - back);
      bytes data;
      std::unique_ptr<test::guarded_area> area;
      // The bound is the full data size, so it lets the field through and the check against the
      // end of the data is what gets tested.
      ASSERT_EQ(unpack_crafted(k, kernel_link_phys + delta, &area, &data, size), 0x42u);
      ASSERT_EQ(data.size(), size);
      const u8 *field = area->data() + size - back;
      if (c.width == 8) {
        EXPECT_EQ(test::get_u64(field), test::get_u64(data.data() + size - back) + delta);
      } else {
        // The inverse list subtracts. In unsigned arithmetic 0 - 0x20'0000 is 0xFFE0'0000, and
        // adding that modulo 2^32 lowers the field by delta.
        const u32 change = c.list == 1 ? 0u - static_cast<u32>(delta) : static_cast<u32>(delta);
        EXPECT_EQ(test::get_u32(field), test::get_u32(data.data() + size - back) + change);
      }
      if (back == c.width) {
        // One byte further, a 4-byte field starts at size - 3. That start is still below the
        // bound, so the refusal has to come from taking the field's width into account.
        list.back() = test::reloc_word(size - c.width + 1);
        EXPECT_EQ(fatal_of(k, kernel_link_phys + delta, size), c.message);
      }
    }
  }
}

}  // namespace
}  // namespace orvex
