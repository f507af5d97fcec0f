// The generated opcode attribute tables: the entries the decoder depends on,
// which pointer slots the fill populates, and the lookups' table walks.
#include "boot/coco/insn/inat.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

namespace orvex {
namespace {

// The lookups read global pointer tables, and some tests below clear all or part of them. Filling
// before and after each test keeps such a change from reaching the next one, in this suite or in
// another that shares the process.
class InatTablesTest : public ::testing::Test {
 protected:
  void SetUp() override { inat_fill_table_pointers(); }
  void TearDown() override { inat_fill_table_pointers(); }
};

TEST_F(InatTablesTest, OneByteEntriesThatShapeLengths) {
  // Whole attribute words are compared, not single flags, so a stray or lost bit in any of these
  // entries fails even if no named flag covers it.
  const std::pair<u8, insn_attr_t> cases[] = {
      {0x66, 0x1},      {0x40, 0xc},      {0xc4, 0x800e},   {0x0f, 0x20},
      {0x80, 0x9080},   {0xe8, 0x16000},  {0xc8, 0x22000},  {0xa0, 0x840000},
      {0xb8, 0x7000},   {0xea, 0x5000},   {0xd5, 0x1010},
  };
  for (auto [op, attr] : cases) EXPECT_EQ(inat_get_opcode_attribute(op), attr) << std::hex << int(op);
}

TEST_F(InatTablesTest, EscapedAndEvexEntries) {
  // The last argument is the attribute of the escape byte, which picks the map: 0x20 is what the
  // one-byte table gives for 0x0f in the test above. The middle argument is the id of the last
  // mandatory prefix, 0 for none.
  EXPECT_EQ(inat_get_escape_attribute(0x10, 0, 0x20), 0x188000u);  // 0F 10, unprefixed, with its variant bit
  EXPECT_EQ(inat_get_escape_attribute(0x31, 0, 0x20), 0x800000u);  // RDTSC
  EXPECT_EQ(inat_get_avx_attribute(0x01, 4, 0), 0x2588000u);       // EVEX map 4 ADD
}

TEST_F(InatTablesTest, PrefixIds) {
  // Id 12 is absent because it is shared by the sixteen REX bytes 0x40 to 0x4f, checked in a loop
  // of their own below.
  const std::pair<u8, u8> ids[] = {
      {0x66, 1}, {0xf3, 2}, {0xf2, 3}, {0xf0, 4}, {0x2e, 5}, {0x3e, 6}, {0x26, 7}, {0x64, 8},
      {0x65, 9}, {0x36, 10}, {0x67, 11}, {0xc5, 13}, {0xc4, 14}, {0x62, 15}, {0xd5, 16},
  };
  for (auto [byte, id] : ids) EXPECT_EQ(inat::prefix_id(inat_get_opcode_attribute(byte)), id) << std::hex << int(byte);
  for (int b = 0x40; b <= 0x4f; b++) EXPECT_EQ(inat::prefix_id(inat_get_opcode_attribute(b)), 12);
  // The count closes the other direction: 15 listed bytes plus 16 REX bytes make 31, so a further
  // byte that wrongly carried a prefix id would show up here.
  int prefixes = 0;
  for (int b = 0; b < 256; b++) prefixes += inat::prefix_id(inat_get_opcode_attribute(b)) != 0;
  EXPECT_EQ(prefixes, 15 + 16);
}

TEST_F(InatTablesTest, LastPrefixIdOnlyForMandatoryPrefixes) {
  // A byte can be a prefix and still give 0 here: 0xf0 has prefix id 4 and 0x48 has 12, but only
  // ids 1 to 3 select a table variant.
  const std::pair<u8, u8> cases[] = {{0x66, 1}, {0xf3, 2}, {0xf2, 3}, {0xf0, 0}, {0x2e, 0},
                                     {0x67, 0}, {0x48, 0}, {0x62, 0}, {0x90, 0}, {0x00, 0}};
  for (auto [byte, id] : cases) EXPECT_EQ(inat_get_last_prefix_id(byte), id) << std::hex << int(byte);
}

TEST_F(InatTablesTest, GroupIdsWhereTheMapPutsThem) {
  const std::pair<u8, unsigned> one_byte[] = {
      {0x80, 1}, {0x81, 1}, {0x82, 1}, {0x83, 1}, {0x8f, 2}, {0xc0, 3}, {0xc1, 3}, {0xd0, 3},
      {0xd1, 3}, {0xd2, 3}, {0xd3, 3}, {0xc6, 4}, {0xc7, 5}, {0xf6, 6}, {0xf7, 7}, {0xfe, 8},
      {0xff, 9}};
  // Remembers which opcodes were listed, so that the next loop can demand group 0 from all the
  // remaining one-byte opcodes.
  std::set<int> grouped;
  for (auto [op, g] : one_byte) {
    EXPECT_EQ(inat::group_id(inat_get_opcode_attribute(op)), g) << std::hex << int(op);
    grouped.insert(op);
  }
  for (int op = 0; op < 256; op++)
    if (!grouped.count(op)) {
      EXPECT_EQ(inat::group_id(inat_get_opcode_attribute(op)), 0u) << op;
    }

  const std::pair<u8, unsigned> map1[] = {
      {0x00, 10}, {0x01, 11}, {0x0d, 12}, {0x18, 13}, {0x1c, 14}, {0x1e, 15}, {0x71, 16},
      {0x72, 17}, {0x73, 18}, {0xa6, 19}, {0xa7, 20}, {0xae, 21}, {0xb9, 22}, {0xba, 23}, {0xc7, 24}};
  for (auto [op, g] : map1) EXPECT_EQ(inat::group_id(inat_get_escape_attribute(op, 0, 0x20)), g) << std::hex << int(op);
  const std::pair<u8, unsigned> map2[] = {{0xc6, 25}, {0xc7, 26}, {0xf3, 27}};
  for (auto [op, g] : map2) EXPECT_EQ(inat::group_id(inat_get_escape_attribute(op, 0, 0x40)), g) << std::hex << int(op);
  // These EVEX map 4 opcodes share the groups of their one-byte namesakes, so 0x80 must give group
  // 1 and 0xff group 9 through both lookups.
  for (u8 op : {0x80, 0x81, 0x83, 0xc0, 0xc1, 0xd0, 0xd1, 0xd2, 0xd3, 0xf6, 0xf7, 0xfe, 0xff})
    EXPECT_EQ(inat::group_id(inat_get_avx_attribute(op, 4, 0)), inat::group_id(inat_get_opcode_attribute(op)))
        << std::hex << int(op);
}

TEST_F(InatTablesTest, FillPopulatesExactlyTheListedSlots) {
  // The sets name every slot that must be filled: 27 for the VEX maps, 12 for the escapes and 32
  // for the groups. Groups such as 1, 12 or 23 have an id but no table, and their lookups must
  // fall back to the opcode's own attribute.
  std::set<std::pair<int, int>> vex, escape, group;
  for (int m = 1; m <= 6; m++)
    for (int pp = 0; pp < 4; pp++) vex.insert({m, pp});
  for (int pp : {0, 2, 3}) vex.insert({7, pp});
  for (int e = 1; e <= 3; e++)
    for (int pp = 0; pp < 4; pp++) escape.insert({e, pp});
  for (int g : {4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 21, 24, 25, 26, 27}) group.insert({g, 0});
  for (auto gp : {std::pair{10, 3}, {11, 2}, {15, 2}, {16, 1}, {17, 1}, {18, 1}, {21, 1}, {21, 2},
                  {21, 3}, {24, 1}, {24, 2}, {25, 1}, {26, 1}})
    group.insert(gp);

  // Both sides are compared as booleans, so a slot filled by mistake fails just like a missing
  // one. A changed fill list needs the same change in the sets above.
  for (int m = 0; m < 32; m++)
    for (int pp = 0; pp < 4; pp++) EXPECT_EQ(insn_vex_tables[m][pp] != nullptr, vex.count({m, pp}) == 1) << m << "/" << pp;
  for (int e = 0; e < 4; e++)
    for (int pp = 0; pp < 4; pp++) {
      EXPECT_EQ(insn_escape_tables[e][pp] != nullptr, escape.count({e, pp}) == 1) << e << "/" << pp;
      if (e) {
        EXPECT_EQ(insn_escape_tables[e][pp], insn_vex_tables[e][pp]);  // one table per map
      }
    }
  for (int g = 0; g < 32; g++)
    for (int pp = 0; pp < 4; pp++) EXPECT_EQ(insn_group_tables[g][pp] != nullptr, group.count({g, pp}) == 1) << g << "/" << pp;
}

TEST_F(InatTablesTest, ReservedBitsClearEverywhere) {
  for (int op = 0; op < 256; op++) EXPECT_EQ(insn_primary_attr_table[op] & inat::reserved_mask, 0u);
  // The escape tables need no walk of their own, since they point at the same tables as VEX maps 1
  // to 3. Unfilled slots are null and have to be skipped before indexing.
  for (auto &row : insn_vex_tables)
    for (auto *t : row)
      if (t) {
        for (int op = 0; op < 256; op++) EXPECT_EQ(t[op] & inat::reserved_mask, 0u);
      }
  for (auto &row : insn_group_tables)
    for (auto *t : row)
      if (t) {
        for (int r = 0; r < 8; r++) EXPECT_EQ(t[r] & inat::reserved_mask, 0u);
      }
}

TEST_F(InatTablesTest, NoRex2MarkOnTheListedOpcodesOnly) {
  for (int op = 0; op < 256; op++) {
    bool marked = (op >= 0x70 && op <= 0x7f) || (op >= 0xa0 && op <= 0xaf) || (op >= 0xe4 && op <= 0xe7) ||
                  (op >= 0xec && op <= 0xef);
    EXPECT_EQ(inat::has(insn_primary_attr_table[op], inat::no_rex2), marked) << std::hex << op;
    // In map 1 the marked range has a hole: 0x36 is unmarked between 0x35 and 0x37.
    bool marked1 = (op >= 0x30 && op <= 0x35) || op == 0x37;
    EXPECT_EQ(inat::has(inat_get_escape_attribute(op, 0, 0x20), inat::no_rex2), marked1) << std::hex << op;
  }
}

TEST_F(InatTablesTest, AvxLookupBounds) {
  EXPECT_EQ(inat_get_avx_attribute(0x58, 0, 0), 0u);   // no map 0 under VEX
  EXPECT_EQ(inat_get_avx_attribute(0x58, 8, 0), 0u);   // maps above 7 have no table
  // Map 32 and pp 4 lie one past the 32 by 4 slots checked above, so the lookup has to reject them
  // before it indexes. Map 8 is in range but its slot is null.
  EXPECT_EQ(inat_get_avx_attribute(0x58, 32, 0), 0u);
  EXPECT_EQ(inat_get_avx_attribute(0x58, 1, 4), 0u);
  EXPECT_EQ(inat_get_avx_attribute(0xf8, 7, 1), 0u);   // map 7 has no 66 table
  EXPECT_TRUE(inat::has(inat_get_avx_attribute(0x58, 1, 3), inat::vex_ok));  // VADDSD
  // A group opcode keeps its pp 0 entry whatever pp says.
  EXPECT_EQ(inat_get_avx_attribute(0x72, 1, 1), inat_get_avx_attribute(0x72, 1, 0));
}

TEST_F(InatTablesTest, EscapeLookupFollowsTheVariantBit) {
  // The pp 0 entry carries the variant bit, which sends a lookup with a prefix to that prefix's
  // own table. The entry found there no longer has the bit, so the two results differ in exactly
  // that flag.
  insn_attr_t movupd = inat_get_escape_attribute(0x10, 1, 0x20);
  EXPECT_EQ(movupd, insn_vex_tables[1][1][0x10]);
  EXPECT_EQ(movupd, inat::modrm | inat::vex_ok);
  EXPECT_EQ(inat_get_escape_attribute(0x10, 0, 0x20), movupd | inat::variant);
  // CPUID has no variants: 66 or F3 in front changes nothing.
  EXPECT_EQ(inat_get_escape_attribute(0xa2, 1, 0x20), inat_get_escape_attribute(0xa2, 0, 0x20));
  // BSF takes 66 as an operand-size prefix; F3 makes it TZCNT (both ModRM).
  EXPECT_TRUE(inat::has(inat_get_escape_attribute(0xbc, 1, 0x20), inat::modrm));
  EXPECT_TRUE(inat::has(inat_get_escape_attribute(0xbc, 2, 0x20), inat::modrm));
}

TEST_F(InatTablesTest, GroupLookupCombinesMemberAndOpcode) {
  const insn_attr_t group9[] = {0x8000, 0x8000, 0x18000, 0x8000, 0x18000, 0x8000, 0x18000, 0};
  for (int reg = 0; reg < 8; reg++) EXPECT_EQ(insn_group_tables[9][0][reg], group9[reg]) << reg;
  insn_attr_t ff = inat_get_opcode_attribute(0xff);
  // The reg field sits in bits 3 to 5 of the ModRM byte, so 2 << 3 selects member 2. The member's
  // word is joined with the opcode's attribute after the group id is masked out.
  EXPECT_EQ(inat_get_group_attribute(2 << 3, 0, ff), 0x18000u);
  EXPECT_EQ(inat_get_group_attribute(7 << 3 | 0xc0, 0, ff), 0x8000u);  // reserved member keeps the ModRM
  // Group 1 has no table, so the opcode's 0x9080 comes back with only its group bits removed,
  // which leaves 0x9000.
  EXPECT_EQ(inat_get_group_attribute(0xc0, 0, inat_get_opcode_attribute(0x80)), 0x9000u);  // no table
  // F6 /0 TEST carries an immediate, F6 /2 NOT none.
  insn_attr_t f6 = inat_get_opcode_attribute(0xf6);
  EXPECT_EQ(inat::immediate_kind(inat_get_group_attribute(0 << 3, 0, f6)), inat::imm_byte);
  EXPECT_EQ(inat::immediate_kind(inat_get_group_attribute(2 << 3, 0, f6)), inat::imm_none);
}

TEST_F(InatTablesTest, GroupLookupTakesThePrefixVariantTable) {
  insn_attr_t g11 = inat_get_escape_attribute(0x01, 0, 0x20);
  u8 reg5 = 5 << 3;
  // The variant bit on the pp 0 member is what makes the lookup turn to the pp 2 table at all.
  // Without it the steps below would prove nothing.
  EXPECT_TRUE(inat::has(insn_group_tables[11][0][5], inat::variant));
  insn_group_tables[11][2] = nullptr;  // without the F3 table the F3 lookup falls back to the opcode
  EXPECT_EQ(inat_get_group_attribute(reg5, 2, g11), g11 & ~inat::group_mask);
  inat_fill_table_pointers();
  EXPECT_EQ(inat_get_group_attribute(reg5, 2, g11), insn_group_tables[11][2][5] | (g11 & ~inat::group_mask));
  // Group 17 /2 takes a VEX prefix only in its 66 form.
  insn_attr_t g17 = inat_get_escape_attribute(0x72, 0, 0x20);
  EXPECT_TRUE(inat::has(inat_get_group_attribute(2 << 3 | 0xc0, 1, g17), inat::vex_ok));
  EXPECT_FALSE(inat::has(inat_get_group_attribute(2 << 3 | 0xc0, 0, g17), inat::vex_ok));
}

TEST_F(InatTablesTest, LookupsBeforeTheFillSeeNoTables) {
  // With the pointers cleared, a lookup must return 0, or for a group the opcode's own attribute,
  // instead of following a null table.
  inat_reset_table_pointers();
  EXPECT_FALSE(inat_tables_filled);
  EXPECT_EQ(inat_get_escape_attribute(0x01, 0, 0x20), 0u);
  EXPECT_EQ(inat_get_avx_attribute(0x58, 1, 0), 0u);
  insn_attr_t ff = inat_get_opcode_attribute(0xff);
  EXPECT_EQ(inat_get_group_attribute(2 << 3, 0, ff), ff & ~inat::group_mask);
  EXPECT_EQ(inat_get_opcode_attribute(0xe8), 0x16000u);  // the one-byte table needs no pointer
  inat_fill_table_pointers();
  EXPECT_TRUE(inat_tables_filled);
}

}  // namespace
}  // namespace orvex
