// The instruction decoder on hand-picked encodings: field sizes, sizes of
// operands and addresses, the prefix slots, errors and truncation.
#include "boot/coco/insn/insn.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvex/errno.h"

namespace orvex {
namespace {

using bytes = std::vector<u8>;

std::string hex(const bytes &b) {
  std::string s;
  // Two hex digits, the space and the terminating zero fill the four bytes exactly.
  char buf[4];
  for (u8 x : b) {
    snprintf(buf, sizeof buf, "%02x ", x);
    s += buf;
  }
  return s;
}

// Decoded part sizes, in record order.
struct layout {
  u8 prefixes, rex, vex, opcode, modrm, sib, disp, imm1, imm2;
  // The defaulted comparison covers all nine sizes, so one EXPECT_EQ checks a whole layout.
  bool operator==(const layout &) const = default;
};

layout layout_of(const insn &i) {
  // The values are matched to the fields by position, so their order must follow the declaration
  // of layout.
  return {i.prefixes.nbytes, i.rex_prefix.nbytes, i.vex_prefix.nbytes, i.opcode.nbytes, i.modrm.nbytes,
          i.sib.nbytes, i.displacement.nbytes, i.immediate1.nbytes, i.immediate2.nbytes};
}

// googletest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// layout. The casts to int make the u8 sizes print as numbers rather than characters.
void PrintTo(const layout &l, std::ostream *os) {
  *os << "{pfx " << int(l.prefixes) << " rex " << int(l.rex) << " vex " << int(l.vex) << " op " << int(l.opcode)
      << " modrm " << int(l.modrm) << " sib " << int(l.sib) << " disp " << int(l.disp) << " imm " << int(l.imm1)
      << "+" << int(l.imm2) << "}";
}

// The code may run on past the instruction, as in the UD2 row with 4 bytes and length 2, so length
// and not code.size() says where it ends. The parts add up to length, except in the two forced
// emulation rows, where the five marker bytes count only in length.
struct decode_case {
  const char *what;
  insn_mode mode;
  bytes code;
  u8 length;
  layout parts;
  u8 opnd_bytes;
  u8 addr_bytes;
};

constexpr insn_mode m64 = INSN_MODE_64, m32 = INSN_MODE_32;

// Used for full decodes and for the truncation test, so a new row is checked at every cut as well.
// Repeated prefixes count in the prefix size, and a W bit beats 66. In the last row 3 prefixes,
// REX, opcode, ModRM, SIB, 4 displacement bytes and 4 immediate bytes make 15, with 8-byte
// operands despite the 66. An 8-byte immediate or memory offset is recorded as two parts of 4.
const decode_case decode_cases[] = {
    {"CPUID", m64, {0x0f, 0xa2}, 2, {0, 0, 0, 2, 0, 0, 0, 0, 0}, 4, 8},
    {"RDTSCP through group 11", m64, {0x0f, 0x01, 0xf9}, 3, {0, 0, 0, 2, 1, 0, 0, 0, 0}, 4, 8},
    {"IN AL, imm8", m64, {0xe4, 0x71}, 2, {0, 0, 0, 1, 0, 0, 0, 1, 0}, 4, 8},
    {"IN with 66", m64, {0x66, 0xe4, 0x71}, 3, {1, 0, 0, 1, 0, 0, 0, 1, 0}, 2, 8},
    {"repeated 66 before PAUSE", m64, {0x66, 0x66, 0xf3, 0x90}, 4, {3, 0, 0, 1, 0, 0, 0, 0, 0}, 2, 8},
    {"fifth distinct prefix is the opcode", m64, {0x66, 0x67, 0xf3, 0x2e, 0x3e, 0x90}, 5, {4, 0, 0, 1, 0, 0, 0, 0, 0}, 2, 4},
    {"67 in 64-bit code", m64, {0x67, 0x8b, 0x00}, 3, {1, 0, 0, 1, 1, 0, 0, 0, 0}, 4, 4},
    {"67 in 32-bit code: 16-bit disp", m32, {0x67, 0x8b, 0x06, 0x34, 0x12}, 5, {1, 0, 0, 1, 1, 0, 2, 0, 0}, 4, 2},
    {"67 in 32-bit code: rm 4 has no SIB", m32, {0x67, 0x8b, 0x04}, 3, {1, 0, 0, 1, 1, 0, 0, 0, 0}, 4, 2},
    {"16-bit mod 2", m32, {0x67, 0x8b, 0x84, 0x34, 0x12}, 5, {1, 0, 0, 1, 1, 0, 2, 0, 0}, 4, 2},
    {"MOV RAX, imm64", m64, {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, 10, {0, 1, 0, 1, 0, 0, 0, 4, 4}, 8, 8},
    {"MOV AX, imm16", m64, {0x66, 0xb8, 1, 2}, 4, {1, 0, 0, 1, 0, 0, 0, 2, 0}, 2, 8},
    {"MOV AL, moffs64", m64, {0xa0, 1, 2, 3, 4, 5, 6, 7, 8}, 9, {0, 0, 0, 1, 0, 0, 0, 4, 4}, 4, 8},
    {"MOV AL, moffs32 with 67", m64, {0x67, 0xa0, 1, 2, 3, 4}, 6, {1, 0, 0, 1, 0, 0, 0, 4, 0}, 4, 4},
    {"MOV AL, moffs16 in 32-bit code", m32, {0x67, 0xa0, 1, 2}, 4, {1, 0, 0, 1, 0, 0, 0, 2, 0}, 4, 2},
    {"CALL rel32", m64, {0xe8, 1, 2, 3, 4}, 5, {0, 0, 0, 1, 0, 0, 0, 4, 0}, 8, 8},
    {"CALL rel32 ignores 66", m64, {0x66, 0xe8, 1, 2, 3, 4}, 6, {1, 0, 0, 1, 0, 0, 0, 4, 0}, 8, 8},
    {"CALL rel16 in 32-bit code", m32, {0x66, 0xe8, 1, 2}, 4, {1, 0, 0, 1, 0, 0, 0, 2, 0}, 2, 4},
    {"ENTER", m64, {0xc8, 0x10, 0x00, 0x01}, 4, {0, 0, 0, 1, 0, 0, 0, 2, 1}, 4, 8},
    {"LES in 32-bit code", m32, {0xc4, 0x06}, 2, {0, 0, 0, 1, 1, 0, 0, 0, 0}, 4, 4},
    {"LDS in 32-bit code", m32, {0xc5, 0x3f}, 2, {0, 0, 0, 1, 1, 0, 0, 0, 0}, 4, 4},
    {"BOUND in 32-bit code", m32, {0x62, 0x05, 1, 2, 3, 4}, 6, {0, 0, 0, 1, 1, 0, 4, 0, 0}, 4, 4},
    {"VEX3 in 32-bit code", m32, {0xc4, 0xe1, 0x79, 0x6e, 0xc0}, 5, {0, 0, 3, 1, 1, 0, 0, 0, 0}, 4, 4},
    {"INC in 32-bit code is no REX", m32, {0x40}, 1, {0, 0, 0, 1, 0, 0, 0, 0, 0}, 4, 4},
    {"AAD in 32-bit code is no REX2", m32, {0xd5, 0x0a}, 2, {0, 0, 0, 1, 0, 0, 0, 1, 0}, 4, 4},
    {"JMP far in 32-bit code", m32, {0xea, 1, 2, 3, 4, 5, 6}, 7, {0, 0, 0, 1, 0, 0, 0, 4, 2}, 4, 4},
    {"JMP far16 in 32-bit code", m32, {0x66, 0xea, 1, 2, 5, 6}, 6, {1, 0, 0, 1, 0, 0, 0, 2, 2}, 2, 4},
    {"forced emulation then CPUID", m64, {0x0f, 0x0b, 'k', 'v', 'm', 0x0f, 0xa2}, 7, {0, 0, 0, 2, 0, 0, 0, 0, 0}, 4, 8},
    {"other forced emulation", m64, {0x0f, 0x0b, 'x', 'e', 'n', 0x90}, 6, {0, 0, 0, 1, 0, 0, 0, 0, 0}, 4, 8},
    {"UD2 alone", m64, {0x0f, 0x0b, 'k', 'v'}, 2, {0, 0, 0, 2, 0, 0, 0, 0, 0}, 4, 8},
    {"SIB with no base", m64, {0x8b, 0x04, 0x25, 1, 2, 3, 4}, 7, {0, 0, 0, 1, 1, 1, 4, 0, 0}, 4, 8},
    {"SIB with disp8", m64, {0x8b, 0x44, 0x24, 0x08}, 4, {0, 0, 0, 1, 1, 1, 1, 0, 0}, 4, 8},
    {"RIP-relative", m64, {0x8b, 0x05, 1, 2, 3, 4}, 6, {0, 0, 0, 1, 1, 0, 4, 0, 0}, 4, 8},
    {"register operand: no SIB", m64, {0x8b, 0xc4}, 2, {0, 0, 0, 1, 1, 0, 0, 0, 0}, 4, 8},
    {"CALL through FF /2", m64, {0xff, 0xd0}, 2, {0, 0, 0, 1, 1, 0, 0, 0, 0}, 8, 8},
    {"PUSH imm16 is widened by the 64-bit default", m64, {0x66, 0x68, 1, 2, 3, 4}, 6, {1, 0, 0, 1, 0, 0, 0, 4, 0}, 8, 8},
    {"TEST r/m8, imm8 in group 6", m64, {0xf6, 0xc0, 0x12}, 3, {0, 0, 0, 1, 1, 0, 0, 1, 0}, 4, 8},
    {"NOT r/m8 in group 6", m64, {0xf6, 0xd0}, 2, {0, 0, 0, 1, 1, 0, 0, 0, 0}, 4, 8},
    {"TEST r/m16, imm16", m64, {0x66, 0xf7, 0xc0, 1, 2}, 5, {1, 0, 0, 1, 1, 0, 0, 2, 0}, 2, 8},
    {"XBEGIN", m64, {0xc7, 0xf8, 1, 2, 3, 4}, 6, {0, 0, 0, 1, 1, 0, 0, 4, 0}, 4, 8},
    {"BT r/m, imm8 (group without a table)", m64, {0x0f, 0xba, 0xe0, 0x05}, 4, {0, 0, 0, 2, 1, 0, 0, 1, 0}, 4, 8},
    {"PALIGNR", m64, {0x66, 0x0f, 0x3a, 0x0f, 0xc1, 0x08}, 6, {1, 0, 0, 3, 1, 0, 0, 1, 0}, 2, 8},
    {"POPCNT (F3 variant)", m64, {0xf3, 0x48, 0x0f, 0xb8, 0xc1}, 5, {1, 1, 0, 2, 1, 0, 0, 0, 0}, 8, 8},
    {"MOVUPD with 66 then REX", m64, {0x66, 0x41, 0x0f, 0x10, 0x00}, 5, {1, 1, 0, 2, 1, 0, 0, 0, 0}, 2, 8},
    {"VEX2", m64, {0xc5, 0xf9, 0x6e, 0xc0}, 4, {0, 0, 2, 1, 1, 0, 0, 0, 0}, 4, 8},
    {"VEX group member", m64, {0xc5, 0xf9, 0x71, 0xd0, 0x05}, 5, {0, 0, 2, 1, 1, 0, 0, 1, 0}, 4, 8},
    {"VEX.W1 widens", m64, {0xc4, 0xe2, 0xf9, 0xf7, 0xc1}, 5, {0, 0, 3, 1, 1, 0, 0, 0, 0}, 8, 8},
    {"VEX map 7 URDMSR with imm32", m64, {0xc4, 0xe7, 0x7b, 0xf8, 0xc0, 1, 2, 3, 4}, 9, {0, 0, 3, 1, 1, 0, 0, 4, 0}, 4, 8},
    {"EVEX.W1", m64, {0x62, 0xf1, 0xfd, 0x48, 0x6f, 0x00}, 6, {0, 0, 4, 1, 1, 0, 0, 0, 0}, 8, 8},
    {"EVEX map 4 ADD", m64, {0x62, 0xf4, 0x7c, 0x18, 0x01, 0xc0}, 6, {0, 0, 4, 1, 1, 0, 0, 0, 0}, 4, 8},
    {"EVEX map 4 ADD r/m16, imm16 via pp", m64, {0x62, 0xf4, 0x7d, 0x18, 0x81, 0xc0, 1, 2}, 8, {0, 0, 4, 1, 1, 0, 0, 2, 0}, 2, 8},
    {"EVEX map 4 with W1 is not scaled", m64, {0x62, 0xf4, 0xfd, 0x18, 0x81, 0xc0, 1, 2, 3, 4}, 10, {0, 0, 4, 1, 1, 0, 0, 4, 0}, 8, 8},
    {"REX2 one-byte map", m64, {0xd5, 0x00, 0x01, 0xc0}, 4, {0, 2, 0, 1, 1, 0, 0, 0, 0}, 4, 8},
    {"REX2.W MOV imm64", m64, {0xd5, 0x08, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, 11, {0, 2, 0, 1, 0, 0, 0, 4, 4}, 8, 8},
    {"REX2.M0 CPUID", m64, {0xd5, 0x80, 0xa2}, 3, {0, 2, 0, 1, 0, 0, 0, 0, 0}, 4, 8},
    {"REX2.M0 IMUL", m64, {0xd5, 0x80, 0xaf, 0xc0}, 4, {0, 2, 0, 1, 1, 0, 0, 0, 0}, 4, 8},
    {"REX2 after legacy prefixes", m64, {0x66, 0xd5, 0x00, 0x01, 0xc0}, 5, {1, 2, 0, 1, 1, 0, 0, 0, 0}, 2, 8},
    {"stray REX is an instruction", m64, {0x48, 0x48, 0x90}, 2, {0, 1, 0, 1, 0, 0, 0, 0, 0}, 8, 8},
    {"max-length instruction", m64,
     {0x66, 0x66, 0x2e, 0x48, 0x81, 0x84, 0x24, 1, 2, 3, 4, 5, 6, 7, 8}, 15, {3, 1, 0, 1, 1, 1, 4, 4, 0}, 8, 8},
};

class InsnDecodeTest : public ::testing::Test {
 protected:
  // The insn keeps pointers into code. Where a test passes a braced list, those bytes are gone
  // after the statement, so only decoded fields may be read from then on, not the memory behind
  // kaddr or next_byte.
  static int decode(insn *i, const bytes &code, insn_mode mode) {
    return insn_decode(i, code.data(), static_cast<int>(code.size()), mode);
  }
};

TEST_F(InsnDecodeTest, Layouts) {
  for (const auto &c : decode_cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + hex(c.code));
    insn i;
    ASSERT_EQ(decode(&i, c.code, c.mode), 0);
    EXPECT_EQ(i.length, c.length);
    EXPECT_EQ(layout_of(i), c.parts);
    EXPECT_EQ(i.opnd_bytes, c.opnd_bytes);
    EXPECT_EQ(i.addr_bytes, c.addr_bytes);
    EXPECT_EQ(i.x86_64, c.mode == m64);
    // The got flags say that a stage has run, not that the part exists: CPUID has no ModRM byte,
    // yet modrm.got must be set with a size of 0.
    EXPECT_TRUE(i.opcode.got && i.modrm.got && i.sib.got && i.displacement.got && i.immediate.got);
  }
}

TEST_F(InsnDecodeTest, KernelModeIs64Bit) {
  insn i;
  // The bytes are MOV RAX, imm64. Only in 64-bit code is 0x48 a REX prefix, so a length of 10
  // shows which mode was used.
  ASSERT_EQ(decode(&i, {0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, INSN_MODE_KERN), 0);
  EXPECT_EQ(i.length, 10);
  EXPECT_EQ(i.x86_64, 1);
}

TEST_F(InsnDecodeTest, PrefixSlots) {
  struct slots_case {
    bytes code;
    u8 nbytes;
    u8 slots[4];
  };
  // nbytes counts repeats while the slots hold distinct prefixes, and slot 3 ends up with the last
  // one read. For 66 67 2e f3 66 the four slots fill in order, then the final 66 is found in slot
  // 0 and swapped with slot 3, giving f3 67 2e 66 with nbytes 5.
  const slots_case cases[] = {
      {{0x66, 0x66, 0xf3, 0x90}, 3, {0x66, 0xf3, 0x00, 0xf3}},
      {{0xf3, 0xa4}, 1, {0xf3, 0, 0, 0xf3}},
      {{0xf3, 0xf3, 0xf3, 0xa4}, 3, {0xf3, 0, 0, 0xf3}},
      // Four distinct, the last one first stored: slots 0 and 3 trade places.
      {{0x66, 0x67, 0x2e, 0xf3, 0x66, 0x90}, 5, {0xf3, 0x67, 0x2e, 0x66}},
      {{0x66, 0x67, 0x2e, 0xf3, 0x90}, 4, {0x66, 0x67, 0x2e, 0xf3}},
      {{0x90}, 0, {0, 0, 0, 0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(hex(c.code));
    insn i;
    ASSERT_EQ(decode(&i, c.code, m64), 0);
    EXPECT_EQ(i.prefixes.nbytes, c.nbytes);
    EXPECT_EQ(0, std::memcmp(i.prefixes.bytes, c.slots, 4));
  }
}

TEST_F(InsnDecodeTest, FieldValues) {
  // One insn serves all the decodes here, so a field left over from the previous instruction would
  // surface in a later check.
  insn i;
  ASSERT_EQ(decode(&i, {0x0f, 0x01, 0xf9}, m64), 0);
  // Multi-byte opcodes are stored with the first byte lowest, so 0f 01 reads as 0x010f.
  EXPECT_EQ(i.opcode.value, 0x010f);
  EXPECT_EQ(i.modrm.value, 0xf9);

  ASSERT_EQ(decode(&i, {0x0f, 0xa2}, m64), 0);
  EXPECT_EQ(i.opcode.value, 0xa20f);

  ASSERT_EQ(decode(&i, {0x48, 0xb8, 0xef, 0xcd, 0xab, 0x89, 0x67, 0x45, 0x23, 0x01}, m64), 0);
  // The low half of a 64-bit immediate comes first. The values are signed and 0x89abcdef has its
  // top bit set, so the cast to u32 is needed for the comparison.
  EXPECT_EQ(u32(i.immediate1.value), 0x89ab'cdefu);
  EXPECT_EQ(u32(i.immediate2.value), 0x0123'4567u);

  ASSERT_EQ(decode(&i, {0xa0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}, m64), 0);
  EXPECT_EQ(u32(i.moffset1.value), 0x5566'7788u);
  EXPECT_EQ(u32(i.moffset2.value), 0x1122'3344u);
  EXPECT_TRUE(i.moffset2.got);

  ASSERT_EQ(decode(&i, {0x8b, 0x40, 0xf0}, m64), 0);  // disp8 -16, sign-extended
  EXPECT_EQ(i.displacement.value, -16);
  // With 67 in 32-bit code, rm 6 takes a 16-bit displacement. The bytes 00 80 are 0x8000, which
  // sign-extends to -32768.
  ASSERT_EQ(decode(&i, {0x67, 0x8b, 0x06, 0x00, 0x80}, m32), 0);
  EXPECT_EQ(i.displacement.value, -32768);
  ASSERT_EQ(decode(&i, {0x6a, 0x80}, m64), 0);
  EXPECT_EQ(i.immediate.value, -128);
  ASSERT_EQ(decode(&i, {0xea, 0x78, 0x56, 0x34, 0x12, 0x00, 0x80}, m32), 0);
  EXPECT_EQ(u32(i.immediate1.value), 0x1234'5678u);
  EXPECT_EQ(i.immediate2.value, 0x8000);  // the segment is not sign-extended

  ASSERT_EQ(decode(&i, {0xc5, 0xf9, 0x6e, 0xc0}, m64), 0);
  // The third byte is not in the input: it is the second with its top bit cleared, 0xf9 & 0x7f =
  // 0x79. The recorded size stays 2, as the VEX2 row of the table shows.
  EXPECT_EQ(0, std::memcmp(i.vex_prefix.bytes, (const u8[]){0xc5, 0xf9, 0x79}, 3));
  ASSERT_EQ(decode(&i, {0xd5, 0x99, 0xaf, 0xc0}, m64), 0);
  EXPECT_EQ(i.rex_prefix.bytes[0], 0xd5);
  EXPECT_EQ(i.rex_prefix.bytes[1], 0x99);
  ASSERT_EQ(decode(&i, {0x4c, 0x8b, 0xc0}, m64), 0);
  EXPECT_EQ(i.rex_prefix.value, 0x4c);

  ASSERT_EQ(decode(&i, {0x0f, 0x0b, 'x', 'e', 'n', 0x0f, 0xa2}, m64), 0);
  // The marker's five bytes are counted apart, so the opcode value starts at the 0f that follows
  // them.
  EXPECT_EQ(i.emulate_prefix_size, 5);
  EXPECT_EQ(i.opcode.value, 0xa20f);
}

TEST_F(InsnDecodeTest, InvalidUnderOrWithoutVex) {
  // All these encodings are complete, so the error must be inval and not the nodata of a truncated
  // buffer. The attribute must also be left at 0, so that no caller acts on flags of a rejected
  // opcode.
  const std::pair<const char *, bytes> cases[] = {
      {"VEX CPUID", {0xc5, 0xf8, 0xa2}},
      {"VEX on a legacy-only map 2 form", {0xc4, 0xe2, 0x79, 0xf0, 0x00}},
      {"EVEX-only opcode under VEX", {0xc4, 0xe2, 0x79, 0x1f, 0xc0}},
      {"VEX-only opcode without VEX", {0x0f, 0x38, 0xf2, 0xc0}},
      {"EVEX-only opcode without EVEX", {0x66, 0x0f, 0x7b, 0xc0}},
      {"VEX group member that takes no VEX", {0xc5, 0xf9, 0x71, 0xc0, 0x05}},
      {"VEX group member without its 66 form", {0xc5, 0xf8, 0x71, 0xd0, 0x05}},
      {"VEX map 0", {0xc4, 0xe0, 0x78, 0x58, 0xc0}},
      {"VEX map 8", {0xc4, 0xe8, 0x78, 0x58, 0xc0}},
      {"map 4 under VEX", {0xc4, 0xe4, 0x78, 0x01, 0xc0}},
  };
  for (const auto &[what, code] : cases) {
    SCOPED_TRACE(std::string(what) + ": " + hex(code));
    insn i;
    EXPECT_EQ(decode(&i, code, m64), -err::inval);
    EXPECT_EQ(i.attr, 0u);
  }
  // EVEX-only is fine with EVEX.
  insn i;
  // This is opcode 0x1f of map 2, the one rejected under VEX in the third row above.
  EXPECT_EQ(decode(&i, {0x62, 0xf2, 0xfd, 0x48, 0x1f, 0xc0}, m64), 0);
}

TEST_F(InsnDecodeTest, StagesRunTheirPredecessors) {
  const bytes code = {0x66, 0x8b, 0x44, 0x24, 0x08};
  insn a;
  // The last argument selects 64-bit decoding. insn_init only prepares the record, and each
  // insn_get call then runs the stages before its own that have not run yet.
  insn_init(&a, code.data(), static_cast<int>(code.size()), 1);
  ASSERT_EQ(insn_get_length(&a), 0);
  EXPECT_EQ(a.length, 5);
  EXPECT_EQ(layout_of(a), (layout{1, 0, 0, 1, 1, 1, 1, 0, 0}));

  insn b;
  insn_init(&b, code.data(), static_cast<int>(code.size()), 1);
  // Asking for the SIB must pull in prefixes, opcode and ModRM, but stop before the displacement.
  ASSERT_EQ(insn_get_sib(&b), 0);
  EXPECT_TRUE(b.prefixes.got && b.opcode.got && b.modrm.got && b.sib.got);
  EXPECT_FALSE(b.displacement.got);
  const u8 *after_sib = b.next_byte;
  // If a repeated stage consumed bytes again, next_byte would move and all later parts would be
  // read from the wrong place.
  ASSERT_EQ(insn_get_sib(&b), 0);  // a stage that has run does nothing
  EXPECT_EQ(b.next_byte, after_sib);
  ASSERT_EQ(insn_get_immediate(&b), 0);
  EXPECT_EQ(b.next_byte - b.kaddr, 5);
  EXPECT_EQ(b.length, 0);  // only insn_get_length sets it
}

TEST_F(InsnDecodeTest, PrefixStageFailureIsNoDataForTheOpcode) {
  const bytes code = {0x66, 0xf3};
  insn i;
  insn_init(&i, code.data(), 2, 1);
  // The two bytes are both prefixes, so the buffer ends before an opcode. got must stay false, or
  // a later stage would take the opcode for decoded.
  EXPECT_EQ(insn_get_opcode(&i), -err::nodata);
  EXPECT_FALSE(i.opcode.got);
}

TEST_F(InsnDecodeTest, StreamLengthsAddUp) {
  const bytes stream = {
      0x55,                                      // push rbp
      0x48, 0x89, 0xe5,                          // mov rbp, rsp
      0x48, 0x83, 0xec, 0x20,                    // sub rsp, 32
      0x0f, 0xa2,                                // cpuid
      0xc7, 0x44, 0x24, 0x04, 1, 2, 3, 4,        // mov dword [rsp+4], imm32
      0xf3, 0x48, 0xab,                          // rep stosq
      0xc5, 0xfd, 0x6f, 0x04, 0x24,              // vmovdqa ymm0, [rsp]
      0x0f, 0x1f, 0x84, 0x00, 0, 0, 0, 0,        // nop dword [rax+rax]
      0xe8, 0, 0, 0, 0,                          // call
      0xc9, 0xc3,                                // leave, ret
  };
  // One wrong length would misplace all the instructions after it. The lengths sum to 41, the size
  // of the stream, which the last check confirms.
  const u8 lengths[] = {1, 3, 4, 2, 8, 3, 5, 8, 5, 1, 1};
  size_t at = 0;
  for (u8 want : lengths) {
    insn i;
    ASSERT_EQ(insn_decode(&i, stream.data() + at, static_cast<int>(stream.size() - at), m64), 0) << at;
    EXPECT_EQ(i.length, want) << "at " << at;
    at += i.length;
  }
  EXPECT_EQ(at, stream.size());
}

TEST_F(InsnDecodeTest, DecodeBeforeTheTableFillStillSeesTheMaps) {
  // On its own, the lookup gives attribute 0 for 0f 01 while the pointers are cleared, so the
  // ModRM byte would go unnoticed. The decode must therefore fill the tables itself, and the flag
  // checked at the end shows that it did.
  inat_reset_table_pointers();
  insn i;
  ASSERT_EQ(decode(&i, {0x0f, 0x01, 0xf9}, m64), 0);
  EXPECT_EQ(i.length, 3);
  EXPECT_TRUE(inat_tables_filled);
}

// Places code at the very end of a readable page, with an inaccessible page
// right after it: a read past the buffer faults.
class GuardedBuffer {
 public:
  GuardedBuffer() {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Without the guard page the tests that use this buffer could pass without proving anything,
    // so a failed setup ends the run.
    if (p == MAP_FAILED) abort();
    base_ = static_cast<u8 *>(p);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) abort();
  }
  ~GuardedBuffer() { munmap(base_, 2 * page_); }
  // n must not exceed one page. The copy ends on the last readable byte: with 4096-byte pages, n =
  // 4 starts at offset 4092. For n = 0 the result points at the inaccessible page and memcpy is
  // skipped, since the source may then be null. A further call may overwrite the bytes placed
  // before.
  const u8 *place(const u8 *code, size_t n) {
    u8 *at = base_ + page_ - n;
    if (n) std::memcpy(at, code, n);
    return at;
  }

 private:
  size_t page_;
  u8 *base_;
};

TEST_F(InsnDecodeTest, TruncationAtEveryLengthNeverReadsPastTheBuffer) {
  GuardedBuffer guard;
  for (const auto &c : decode_cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + hex(c.code));
    // Each pass keeps only the first n bytes, from none up to one short of the whole instruction,
    // so the cut falls inside every part in turn.
    for (size_t n = 0; n < c.length; n++) {
      insn i;
      const u8 *at = guard.place(c.code.data(), n);
      int r = insn_decode(&i, at, static_cast<int>(n), c.mode);
      // A prefix of a longer instruction may itself be a whole one (UD2, a
      // stray REX): then it must be shorter than what was cut.
      if (r == 0)
        EXPECT_LE(i.length, n);
      else
        EXPECT_EQ(r, -err::nodata) << "cut at " << n;
    }
    insn i;
    // Exactly length bytes are placed, with nothing readable behind them, so the complete
    // instruction must decode without looking ahead.
    EXPECT_EQ(insn_decode(&i, guard.place(c.code.data(), c.length), c.length, c.mode), 0);
    EXPECT_EQ(i.length, c.length);
  }
}

TEST_F(InsnDecodeTest, TruncatedPartsAreNoData) {
  const std::pair<const char *, bytes> cases[] = {
      {"inside the displacement", {0x8b, 0x80, 0x00, 0x00}},
      {"inside the immediate", {0xb8, 0x01, 0x02}},
      {"inside the SIB", {0x8b, 0x04}},
      {"only prefixes", {0x66, 0xf3, 0x2e}},
      {"REX alone", {0x48}},
      {"REX2 without payload", {0xd5}},
      {"EVEX cut short", {0x62, 0xf1, 0x7c}},
      {"escape without its opcode", {0x0f, 0x38}},
      {"empty", {}},
  };
  GuardedBuffer guard;
  for (const auto &[what, code] : cases) {
    SCOPED_TRACE(what);
    insn i;
    // The guard page turns a read beyond the cut into a crash, so a pass means that the decoder
    // checked the bounds first and then returned nodata.
    EXPECT_EQ(insn_decode(&i, guard.place(code.data(), code.size()), static_cast<int>(code.size()), m64),
              -err::nodata);
  }
}

TEST_F(InsnDecodeTest, FarPointerAndMoffsetSizesTheKindCannotTake) {
  insn i;
  // REX.W makes the operand size 8, a size the far pointer kind has no form for. Ten bytes follow
  // the opcode, so the nodata result does not come from a short buffer.
  EXPECT_EQ(decode(&i, {0x48, 0xea, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, m64), -err::nodata);
}

TEST_F(InsnDecodeTest, BufLenAbove15IsCutTo15) {
  GuardedBuffer guard;
  bytes fifteen(14, 0x66);
  fifteen.push_back(0x90);
  insn i;
  // Only 15 bytes are readable, but the caller claims more.
  ASSERT_EQ(insn_decode(&i, guard.place(fifteen.data(), 15), 64, m64), 0);
  EXPECT_EQ(i.length, 15);
  // The claimed 64 bytes must be cut when the record is set up: the end pointer lies 15 bytes
  // after the start, right at the guard page.
  EXPECT_EQ(i.end_kaddr - i.kaddr, 15);

  bytes sixteen(15, 0x66);  // 15 prefixes: the opcode would be the 16th byte
  EXPECT_EQ(insn_decode(&i, guard.place(sixteen.data(), 15), 16, m64), -err::nodata);
}

}  // namespace
}  // namespace orvex
