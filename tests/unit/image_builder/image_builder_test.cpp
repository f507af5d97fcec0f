// The image builder over the real parts of this build: the file it writes
// holds every field the boot protocol and the PE view need, and every
// inconsistent input is refused with a message that names the fault.
#include "tools/image_builder/image_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "orvex/kernel_info.h"
#include "orvex/kernel_payload_constants.h"
#include "orvex/payload_inflate_constants.h"
#include "orvex/setup_layout.h"
#include "orvex/pe_image.h"
#include "orvex/setup_header.h"
#include "tools/image_builder/image_crc32.h"

namespace orvex::image_builder {
namespace {

// A file that cannot be opened records a failure and yields an empty vector. The function returns
// a value, so it cannot use the fatal ASSERT form, and the caller carries on.
std::vector<u8> read_file(const char *path) {
  std::ifstream f(path, std::ios::binary);
  EXPECT_TRUE(f) << path;
  return std::vector<u8>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Copies the bytes out because a field may lie at an offset its type's alignment forbids. Nothing
// checks the range: offset + sizeof(T) must be within the file. Values are read in host byte
// order, so the checks presume a little-endian host.
template <typename T>
T at(const std::vector<u8> &file, u64 offset) {
  T value;
  std::memcpy(&value, file.data() + offset, sizeof(T));
  return value;
}

constexpr char version_text[] = "test-release (tester@host) #7 SMP Mon Jan  1 00:00:00 UTC 2024";

// Reads both parts afresh on each call, so a test can spoil its copy without affecting another.
image_inputs real_inputs() {
  image_inputs in;
  in.real_mode = read_file(ORVEX_TEST_REAL_MODE_PART);
  in.protected_elf = read_file(ORVEX_TEST_PROTECTED_PART);
  // Filled by position, so the order must follow the struct's fields. The sizes must belong to the
  // same build as the ELF part, since the builder compares them with the embedded payload.
  in.payload = {payload_input_size, payload_output_size, kernel_extent_size, payload_inflate_overrun};
  in.kernel_version_text = version_text;
  // The entries as the image's build names them.
  in.pe_entry_symbol = ORVEX_TEST_PE_ENTRY;
  in.compat_entry_symbol = ORVEX_TEST_COMPAT_ENTRY;
  in.handover_entry_symbol = ORVEX_TEST_HANDOVER_ENTRY;
  // Only the exact text "yes" enables the 32-bit handover entry.
  in.handover_32_works = std::string(ORVEX_TEST_HANDOVER_32) == "yes";
  return in;
}

// The file and layout are for use when ok is true, the error text when it is false.
struct built {
  std::vector<u8> file;
  image_layout layout;
  std::string error;
  bool ok;
};

built build(const image_inputs &in) {
  built b{};
  b.ok = build_image(in, &b.file, &b.layout, &b.error);
  return b;
}

class ImageBuilder : public ::testing::Test {
 protected:
  // Runs before each test of the fixture, so each one gets its own image. The fatal check must
  // precede the header read: after a failed build the file may be too short for it, and a fatal
  // failure here also skips the test body.
  void SetUp() override {
    image = build(real_inputs());
    ASSERT_TRUE(image.ok) << image.error;
    hdr = at<setup_header>(image.file, setup_header_offset);
  }
  built image;
  setup_header hdr;
};

TEST_F(ImageBuilder, HeaderHoldsTheFixedValues) {
  EXPECT_EQ(hdr.root_flags, 1);
  EXPECT_EQ(hdr.ram_size, 0);
  EXPECT_EQ(hdr.vid_mode, 0xFFFF);
  EXPECT_EQ(hdr.root_dev, 0);
  EXPECT_EQ(hdr.boot_flag, 0xAA55);
  EXPECT_EQ(image.file[0x200], 0xEB);  // short jump over the header...
  // The displacement counts from the end of the two-byte jump, at 0x202, so reaching 0x26C takes a
  // displacement of 0x6A.
  EXPECT_EQ(0x202 + image.file[0x201], 0x26C);  // ...to the setup code
  EXPECT_EQ(std::memcmp(image.file.data() + 0x202, "HdrS", 4), 0);
  EXPECT_EQ(hdr.version, 0x020F);
  EXPECT_EQ(hdr.realmode_swtch, 0u);
  EXPECT_EQ(hdr.start_sys_seg, 0x1000);
  EXPECT_EQ(hdr.type_of_loader, 0);
  EXPECT_EQ(hdr.loadflags, 0x01);
  EXPECT_EQ(hdr.setup_move_size, 0x8000);
  EXPECT_EQ(hdr.code32_start, 0x100000u);
  EXPECT_EQ(hdr.ramdisk_image, 0u);
  EXPECT_EQ(hdr.ramdisk_size, 0u);
  EXPECT_EQ(hdr.heap_end_ptr, setup_image_end + setup_stack_reserve - setup_heap_end_bias);
  EXPECT_EQ(hdr.cmd_line_ptr, 0u);
  EXPECT_EQ(hdr.initrd_addr_max, 0x7FFFFFFFu);
  EXPECT_EQ(hdr.kernel_alignment, 0x200000u);
  EXPECT_EQ(hdr.relocatable_kernel, 1);
  // An exponent, not a size: 2^21 is 0x200000, the same as kernel_alignment above.
  EXPECT_EQ(hdr.min_alignment, 21);
  // Both EFI handover entries once the build advertises the 32-bit one.
  EXPECT_EQ(hdr.xloadflags, real_inputs().handover_32_works ? 0x7F : 0x7B);
  EXPECT_EQ(hdr.cmdline_size, 2047u);
  EXPECT_EQ(hdr.hardware_subarch, 0u);
  EXPECT_EQ(hdr.setup_data, 0u);
  EXPECT_EQ(hdr.pref_address, 0x1000000u);
}

TEST_F(ImageBuilder, HeaderHoldsTheComputedValues) {
  const image_layout &l = image.layout;
  // setup_sects leaves out the boot sector, hence the + 1, and syssize counts 16-byte units. The
  // equality therefore also demands a protected-mode part that is a multiple of 16 bytes.
  EXPECT_EQ((hdr.setup_sects + 1u) * 512 + hdr.syssize * 16u, image.file.size());
  EXPECT_EQ((hdr.setup_sects + 1u) * 512, l.real_mode_size);
  // Loaders find the real-mode part's pieces where the protocol puts them:
  // 40 sectors, the .compat record at 0x4000, the version text at 0x4500.
  EXPECT_EQ(hdr.setup_sects, 39);
  EXPECT_EQ(l.compat_offset, 0x4000u);
  // The field is relative to 0x200, so 0x4300 stands for file offset 0x4500.
  EXPECT_EQ(hdr.kernel_version, 0x4300);
  EXPECT_EQ(hdr.payload_length, payload_input_size);
  // payload_offset counts from the start of the protected-mode part, not of the file. The two
  // bytes checked next are the gzip signature.
  const u8 *payload = image.file.data() + l.real_mode_size + hdr.payload_offset;
  EXPECT_EQ(payload[0], 0x1F);
  EXPECT_EQ(payload[1], 0x8B);
  // A gzip stream ends with its uncompressed length in four little-endian bytes, so this ties the
  // payload's own record to the build's constant.
  EXPECT_EQ(at<u32>(image.file, l.real_mode_size + hdr.payload_offset + hdr.payload_length - 4), payload_output_size);
  EXPECT_EQ(hdr.init_size, l.init_size);
  // The copy at the top of the init_size area lies where the inflater cannot reach what it still needs.
  const u64 copy = hdr.init_size - l.extent;
  // Output is written from the bottom of the area while input is read from the copy above it. If
  // the payload began lower than the overrun, the output would overwrite input not yet read.
  EXPECT_GE(copy + hdr.payload_offset, payload_inflate_overrun);
  // The copy's code has to lie above the whole output, or inflating would overwrite the
  // instructions doing the work.
  EXPECT_GE(copy + l.code_offset, payload_output_size);
  EXPECT_GE(hdr.init_size, kernel_extent_size);
  // The decompressor reserves this much at the output, inside the init_size area.
  const u64 needed = (std::max<u64>(payload_output_size, kernel_extent_size) + 0x1f'ffff) & ~u64{0x1f'ffff};
  EXPECT_GE(hdr.init_size, needed);

  const kernel_info ki = at<kernel_info>(image.file, l.real_mode_size + hdr.kernel_info_offset);
  EXPECT_EQ(std::memcmp(&ki.magic, "OToP", 4), 0);
  EXPECT_EQ(ki.header_length, 16u);
  // Equal to header_length: the four u32 fields are the entire record, with no variable-length
  // data after them.
  EXPECT_EQ(ki.total_length, 16u);
  EXPECT_EQ(ki.max_setup_data_type, 0x80000009u);

  const char *text = reinterpret_cast<const char *>(image.file.data() + 0x200 + hdr.kernel_version);
  EXPECT_STREQ(text, version_text);
  // The protected-mode part's entries as the header promises them.
  EXPECT_EQ(image.file[l.real_mode_size], 0xFC);  // CLD opens boot_entry32...
  EXPECT_EQ(image.file[l.real_mode_size + 0x200], 0xFC);  // ...and boot_entry64
  // The 64-bit EFI handover entry point, 0x200 after the 32-bit one: a
  // five-byte relative jump.
  ASSERT_NE(hdr.handover_offset, 0u);
  EXPECT_EQ(image.file[l.real_mode_size + hdr.handover_offset + 0x200], 0xE9);
}

// The offsets chain together. The word at 0x3C points to the signature at 0x40, the COFF header
// follows at 0x44 and the optional header at 0x58. Its 0xA0 bytes end at 0xF8, where four 40-byte
// section headers run to 0x198. A change in any size moves everything behind it.
TEST_F(ImageBuilder, PeViewDescribesTheFile) {
  const image_layout &l = image.layout;
  EXPECT_EQ(at<u16>(image.file, 0), 0x5A4D);
  EXPECT_EQ(at<u32>(image.file, 0x38), 0x818223CDu);
  EXPECT_EQ(at<u32>(image.file, 0x3C), 0x40u);
  EXPECT_EQ(std::memcmp(image.file.data() + 0x40, "PE\0\0", 4), 0);
  const auto coff = at<coff_file_header>(image.file, 0x44);
  EXPECT_EQ(coff.Machine, 0x8664);
  EXPECT_EQ(coff.NumberOfSections, 4);
  EXPECT_EQ(coff.NumberOfSymbols, 1u);
  EXPECT_EQ(coff.SizeOfOptionalHeader, 0xA0);
  EXPECT_EQ(coff.Characteristics, 0x0206);
  const auto opt = at<pe32plus_optional_header>(image.file, 0x58);
  EXPECT_EQ(opt.Magic, 0x20B);
  EXPECT_EQ(opt.MajorLinkerVersion, 2);
  EXPECT_EQ(opt.MinorLinkerVersion, 0x14);
  EXPECT_EQ(opt.BaseOfCode, l.real_mode_size);
  EXPECT_EQ(opt.AddressOfEntryPoint, l.pe_entry);
  EXPECT_EQ(opt.SectionAlignment, 0x1000u);
  EXPECT_EQ(opt.FileAlignment, 0x200u);
  EXPECT_EQ(opt.MajorImageVersion, 3);
  EXPECT_EQ(opt.SizeOfHeaders, 0x1000u);
  // Built from the extent, not the file size, so it also covers memory that has no bytes in the
  // file.
  EXPECT_EQ(opt.SizeOfImage, l.real_mode_size + l.extent);
  EXPECT_EQ(opt.CheckSum, 0u);
  EXPECT_EQ(opt.Subsystem, 10);
  // Declares the image compatible with no-execute memory, which fits the section flags below: none
  // is both writable and executable.
  EXPECT_EQ(opt.DllCharacteristics, 0x0100);
  EXPECT_EQ(opt.NumberOfRvaAndSizes, 6u);
  for (const pe_data_directory &d : opt.DataDirectory) {
    EXPECT_EQ(d.VirtualAddress, 0u);
    EXPECT_EQ(d.Size, 0u);
  }

  // Expected section table. The raw size differs from the virtual size just for .data, whose
  // virtual size runs to the extent while its raw size stops at the end of the file.
  struct want {
    const char *name;
    u32 address, vsize, raw, characteristics;
  } sections[] = {
      {".setup", 0x1000, l.compat_offset - 0x1000, l.compat_offset - 0x1000, 0x42000040},
      {".compat", l.compat_offset, 0x1000, 0x1000, 0x42000040},
      {".text", l.real_mode_size, static_cast<u32>(l.data_offset), static_cast<u32>(l.data_offset), 0x60000020},
      {".data", static_cast<u32>(l.real_mode_size + l.data_offset), static_cast<u32>(l.extent - l.data_offset),
       static_cast<u32>(l.protected_size - l.data_offset), 0xC0000040},
  };
  for (u32 i = 0; i < 4; ++i) {
    const auto s = at<pe_section_header>(image.file, 0xF8 + 40 * i);
    SCOPED_TRACE(sections[i].name);
    // An eight-character section name fills its field with no terminator, so the length has to be
    // bounded.
    EXPECT_EQ(std::string(s.Name, strnlen(s.Name, 8)), sections[i].name);
    EXPECT_EQ(s.VirtualAddress, sections[i].address);
    // File offset and image address are the same for each section, which lets the other checks use
    // one number for both.
    EXPECT_EQ(s.PointerToRawData, sections[i].address);
    EXPECT_EQ(s.VirtualSize, sections[i].vsize);
    EXPECT_EQ(s.SizeOfRawData, sections[i].raw);
    EXPECT_EQ(s.Characteristics, sections[i].characteristics);
    EXPECT_EQ(s.VirtualAddress % 0x1000, 0u);
  }
  EXPECT_EQ(l.real_mode_size + l.protected_size, image.file.size());

  // The gap between the last section header and the setup header at 0x1F1 is filled with 0xFF.
  for (u32 off = 0x198; off < 0x1F1; ++off) EXPECT_EQ(image.file[off], 0xFF) << off;
  const auto compat = at<pe_compat_entry>(image.file, l.compat_offset);
  EXPECT_EQ(compat.record_version, 1);
  EXPECT_EQ(compat.record_length, 8);
  // The i386 machine type: the record gives 32-bit firmware an entry point in an image whose main
  // header says x86-64.
  EXPECT_EQ(compat.machine_type, 0x014C);
  EXPECT_EQ(compat.entry_rva, l.compat_entry);
  // A zero byte straight after the eight-byte record ends the list.
  EXPECT_EQ(image.file[l.compat_offset + 8], 0);
}

TEST(ImageBuilderEntries, WithoutHandoverNothingIsAdvertised) {
  image_inputs in = real_inputs();
  in.handover_entry_symbol.clear();
  in.handover_32_works = false;
  built b = build(in);
  ASSERT_TRUE(b.ok) << b.error;
  const auto hdr = at<setup_header>(b.file, setup_header_offset);
  EXPECT_EQ(hdr.handover_offset, 0u);
  // Compared with 0x7B, bit 0x08 for the 64-bit handover entry is gone as well, in step with the
  // zero offset.
  EXPECT_EQ(hdr.xloadflags, 0x73);
}

// Changing just the symbol name must move the entry in the layout, and the PE header has to follow
// it. The second half reuses the same inputs to claim a 32-bit handover with no handover symbol,
// which the builder must refuse.
TEST(ImageBuilderEntries, EntriesComeFromTheNamedSymbols) {
  image_inputs in = real_inputs();
  in.pe_entry_symbol = "boot_entry64";
  built other = build(in);
  ASSERT_TRUE(other.ok) << other.error;
  built real = build(real_inputs());
  ASSERT_TRUE(real.ok) << real.error;
  EXPECT_NE(other.layout.pe_entry, real.layout.pe_entry);
  EXPECT_EQ(at<pe32plus_optional_header>(other.file, 0x58).AddressOfEntryPoint, other.layout.pe_entry);

  in.handover_32_works = true;
  in.handover_entry_symbol.clear();
  built lone = build(in);
  EXPECT_FALSE(lone.ok);
  EXPECT_NE(lone.error.find("32-bit handover"), std::string::npos) << lone.error;
}

// This CRC leaves out the usual final inversion: the common check value for "123456789" is
// 0xCBF43926, and its complement is 0x340BC6D9. Empty input returns the initial all-ones value.
TEST(ImageCrc32, KnownValues) {
  const char digits[] = "123456789";
  EXPECT_EQ(image_crc32(reinterpret_cast<const u8 *>(digits), 9), 0x340BC6D9u);
  EXPECT_EQ(image_crc32(reinterpret_cast<const u8 *>("abc"), 3), 0xCADBBE3Du);
  EXPECT_EQ(image_crc32(nullptr, 0), 0xFFFFFFFFu);
}

// The last four bytes store the CRC of everything before them. Without a final inversion, running
// the CRC on over its own stored value gives zero, so a reader can check the file in one pass.
// Anything that alters the file later must recompute it.
TEST_F(ImageBuilder, Crc32CoversTheFile) {
  const size_t n = image.file.size();
  EXPECT_EQ(image_crc32(image.file.data(), n - 4), at<u32>(image.file, n - 4));
  EXPECT_EQ(image_crc32(image.file.data(), n), 0u);
}

// Each case spoils one thing in otherwise good inputs. The version text case uses exactly the
// slot's size, which leaves no room for the terminator. The fixed-address case sets the low byte
// of the ELF type at offset 16 to 2, an executable, where a position-independent link has 3.
TEST(ImageBuilderRefuses, InconsistentInputs) {
  struct fault {
    const char *what;
    void (*spoil)(image_inputs *);
    // Just a fragment of the expected error, so the wording around it can change.
    const char *message;
  } faults[] = {
      {"payload size", [](image_inputs *in) { in->payload.payload_input_size += 1; }, "embedded payload is"},
      {"inflated size", [](image_inputs *in) { in->payload.payload_output_size += 1; }, "inflated length"},
      {"real-mode header bytes", [](image_inputs *in) { in->real_mode[0x10] = 1; }, "headers the image builder writes"},
      {"short real-mode part", [](image_inputs *in) { in->real_mode.resize(0x100); }, "no code at the setup entry"},
      {"empty version", [](image_inputs *in) { in->kernel_version_text.clear(); }, "version text"},
      {"version text past its slot",
       [](image_inputs *in) { in->kernel_version_text.assign(setup_version_text_slot, 'v'); },
       "does not fit its slot"},
      {"bytes in the .compat slot", [](image_inputs *in) { in->real_mode[setup_compat_offset + 4] = 1; },
       ".compat or version text slot"},
      {"real-mode part too large", [](image_inputs *in) { in->real_mode.resize(setup_part_size + 1); },
       "more than its"},
      {"not an ELF", [](image_inputs *in) { in->protected_elf.assign(64, 0); }, "not an ELF file"},
      {"fixed-address link", [](image_inputs *in) { in->protected_elf[16] = 2; }, "not linked position independent"},
      {"dynamic relocations",
       [](image_inputs *in) {
         // Turn the first allocated section into a relocation section.
         auto &b = in->protected_elf;
         // Offsets 0x28 and 0x3C of a 64-bit ELF header hold the section table's position and its
         // entry count.
         const u64 shoff = at<u64>(b, 0x28);
         const u16 shnum = at<u16>(b, 0x3C);
         // Starts at 1 because entry 0 of an ELF section table is the reserved null section.
         for (u16 i = 1; i < shnum; ++i) {
           const u64 h = shoff + 64u * i;
           // The flags are at offset 8 of a 64-byte section header, and bit 2 marks a section that
           // occupies memory. Type 4, stored at offset 4, is a relocation section with addends.
           if (at<u64>(b, h + 8) & 2) {
             const u32 rela = 4;
             std::memcpy(b.data() + h + 4, &rela, 4);
             return;
           }
         }
       },
       "dynamic relocations"},
      {"missing entry",
       [](image_inputs *in) {
         const char name[] = "boot_entry64";
         auto &b = in->protected_elf;
         for (size_t i = 1; i + sizeof(name) < b.size(); ++i) {
           // Requires a zero byte before the match and includes the name's own terminator, so
           // longer names that merely contain it are left alone. Each match is renamed, because
           // the string may occur in more than one table.
           if (b[i - 1] == 0 && std::memcmp(b.data() + i, name, sizeof(name)) == 0) b[i] = 'X';
         }
       },
       "no symbol boot_entry64"},
      {"unknown PE entry", [](image_inputs *in) { in->pe_entry_symbol = "no_such_entry"; }, "no symbol no_such_entry"},
      {"unknown handover entry", [](image_inputs *in) { in->handover_entry_symbol = "no_such_handover"; },
       "no symbol no_such_handover"},
  };
  for (const fault &f : faults) {
    SCOPED_TRACE(f.what);
    // Fresh inputs for each case, since the previous one was spoiled in place.
    image_inputs in = real_inputs();
    f.spoil(&in);
    built b = build(in);
    EXPECT_FALSE(b.ok);
    EXPECT_NE(b.error.find(f.message), std::string::npos) << b.error;
  }
}

}  // namespace
}  // namespace orvex::image_builder
