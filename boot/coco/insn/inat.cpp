/*
 * Finds the attribute word for an opcode byte: the one-byte map is indexed directly, the other
 * maps through pointer arrays indexed by table id and prefix variant. The word from one lookup is
 * passed into the next, since it carries the escape or group id that picks the following table.
 * The pointer arrays must be filled first; a null pointer yields no attributes, or for a group
 * just the opcode's own.
 */
#include "boot/coco/insn/inat.h"

namespace orvex {

const insn_attr_t *insn_vex_tables[inat::max_maps][inat::max_pp];
const insn_attr_t *insn_escape_tables[inat::max_escapes][inat::max_pp];
const insn_attr_t *insn_group_tables[inat::max_groups][inat::max_pp];
bool inat_tables_filled;

void inat_reset_table_pointers() {
  for (auto &row : insn_vex_tables)
    for (auto &p : row) p = nullptr;
  for (auto &row : insn_escape_tables)
    for (auto &p : row) p = nullptr;
  for (auto &row : insn_group_tables)
    for (auto &p : row) p = nullptr;
  inat_tables_filled = false;
}

insn_attr_t inat_get_opcode_attribute(u8 opcode) { return insn_primary_attr_table[opcode]; }

u8 inat_get_last_prefix_id(u8 prefix) {
  insn_attr_t a = insn_primary_attr_table[prefix];
  // Only 66, F3 and F2 select table variants.
  return (a & 0x1c) == 0 ? (a & inat::prefix_mask) : 0;
}

insn_attr_t inat_get_escape_attribute(u8 opcode, u8 last_prefix_id, insn_attr_t escape_attr) {
  unsigned id = inat::escape_id(escape_attr);
  const insn_attr_t *table = insn_escape_tables[id][0];
  if (!table) return 0;
  insn_attr_t entry = table[opcode];
  // Column 0 answers first; only an entry marked variant sends the lookup on to the prefix's own
  // column, and a null table there means no attributes.
  if (inat::has(entry, inat::variant) && last_prefix_id != 0 && last_prefix_id < inat::max_pp) {
    table = insn_escape_tables[id][last_prefix_id];
    if (!table) return 0;
    entry = table[opcode];
  }
  return entry;
}

// A member's entry is combined with what the opcode itself says (its ModRM,
// its immediate, its 64-bit default): members list only what sets them apart.
insn_attr_t inat_get_group_attribute(u8 modrm, u8 last_prefix_id, insn_attr_t group_attr) {
  unsigned id = inat::group_id(group_attr);
  insn_attr_t common = group_attr & ~inat::group_mask;
  // ModRM bits 3 to 5 pick the member: 0xD8 gives reg 3.
  unsigned reg = (modrm >> 3) & 7;
  const insn_attr_t *table = insn_group_tables[id][0];
  if (!table) return common;
  insn_attr_t entry = table[reg];
  if (inat::has(entry, inat::variant) && last_prefix_id != 0 && last_prefix_id < inat::max_pp) {
    table = insn_group_tables[id][last_prefix_id];
    if (!table) return common;
    entry = table[reg];
  }
  return entry | common;
}

insn_attr_t inat_get_avx_attribute(u8 opcode, u8 map, u8 pp) {
  if (map >= inat::max_maps || pp >= inat::max_pp) return 0;
  const insn_attr_t *table = insn_vex_tables[map][0];
  if (!table) return 0;
  insn_attr_t entry = table[opcode];
  // A group entry is kept whatever pp is, because inat_get_group_attribute applies the prefix
  // itself once ModRM is known.
  if (!inat::group_id(entry) && pp != 0) {
    table = insn_vex_tables[map][pp];
    if (!table) return 0;
    entry = table[opcode];
  }
  return entry;
}

}  // namespace orvex
