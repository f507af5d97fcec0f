#pragma once
// Opcode attributes: one 32-bit word per opcode, generated from the opcode map
// (opcode_map.txt), reached through pointer arrays that are filled at run time.
#include "orvex/types.h"

namespace orvex {

using insn_attr_t = u32;

namespace inat {

inline constexpr insn_attr_t prefix_mask = 0x1f;
inline constexpr unsigned escape_shift = 5;
inline constexpr insn_attr_t escape_mask = 0x3u << escape_shift;
inline constexpr unsigned group_shift = 7;
inline constexpr insn_attr_t group_mask = 0x1fu << group_shift;
inline constexpr unsigned imm_shift = 12;
inline constexpr insn_attr_t imm_mask = 0x7u << imm_shift;
inline constexpr insn_attr_t modrm = 1u << 15;
inline constexpr insn_attr_t force64 = 1u << 16;
inline constexpr insn_attr_t second_imm = 1u << 17;
inline constexpr insn_attr_t moffset = 1u << 18;
inline constexpr insn_attr_t variant = 1u << 19;
inline constexpr insn_attr_t vex_ok = 1u << 20;
inline constexpr insn_attr_t vex_only = 1u << 21;
inline constexpr insn_attr_t evex_only = 1u << 22;
inline constexpr insn_attr_t no_rex2 = 1u << 23;
inline constexpr insn_attr_t evex_scalable = 1u << 25;
// Bit 24 and bits 26-31 are never set.
inline constexpr insn_attr_t reserved_mask = (1u << 24) | 0xfc00'0000u;

// Prefix ids (bits 0-4 of a prefix byte's one-byte entry).
enum prefix_id : u8 {
  pfx_none = 0,
  pfx_operand_size = 1,  // 66
  pfx_rep = 2,           // F3
  pfx_repne = 3,         // F2
  pfx_lock = 4,          // F0
  pfx_cs = 5,
  pfx_ds = 6,
  pfx_es = 7,
  pfx_fs = 8,
  pfx_gs = 9,
  pfx_ss = 10,
  pfx_address_size = 11,  // 67
  pfx_rex = 12,           // 40-4F
  pfx_vex2 = 13,          // C5
  pfx_vex3 = 14,          // C4
  pfx_evex = 15,          // 62
  pfx_rex2 = 16,          // D5
};
inline constexpr u8 last_legacy_prefix = pfx_address_size;

enum imm_kind : u8 {
  imm_none = 0,
  imm_byte = 1,
  imm_word = 2,
  imm_dword = 3,
  imm_qword = 4,
  imm_ptr = 5,
  imm_vword32 = 6,  // word or dword by operand size
  imm_vword = 7,    // word, dword or qword by operand size
};

inline constexpr unsigned max_maps = 32;
inline constexpr unsigned max_escapes = 4;
inline constexpr unsigned max_groups = 32;
inline constexpr unsigned max_pp = 4;

constexpr u8 prefix_id(insn_attr_t a) { return a & prefix_mask; }
constexpr unsigned escape_id(insn_attr_t a) { return (a & escape_mask) >> escape_shift; }
constexpr unsigned group_id(insn_attr_t a) { return (a & group_mask) >> group_shift; }
constexpr unsigned immediate_kind(insn_attr_t a) { return (a & imm_mask) >> imm_shift; }
constexpr bool has(insn_attr_t a, insn_attr_t bit) { return (a & bit) != 0; }

}  // namespace inat

extern const insn_attr_t insn_primary_attr_table[256];

// Zeroed data until inat_fill_table_pointers runs; a null entry is "no table".
extern const insn_attr_t *insn_vex_tables[inat::max_maps][inat::max_pp];
extern const insn_attr_t *insn_escape_tables[inat::max_escapes][inat::max_pp];
extern const insn_attr_t *insn_group_tables[inat::max_groups][inat::max_pp];
extern bool inat_tables_filled;

// Stores the tables' run-time addresses in the pointer arrays. Idempotent; the
// boot GHCB set-up calls it, and insn_init calls it when nothing has yet.
void inat_fill_table_pointers();
// Back to the state the image starts in (every pointer null), for tests.
void inat_reset_table_pointers();

insn_attr_t inat_get_opcode_attribute(u8 opcode);
u8 inat_get_last_prefix_id(u8 prefix);
insn_attr_t inat_get_escape_attribute(u8 opcode, u8 last_prefix_id, insn_attr_t escape_attr);
insn_attr_t inat_get_group_attribute(u8 modrm, u8 last_prefix_id, insn_attr_t group_attr);
insn_attr_t inat_get_avx_attribute(u8 opcode, u8 map, u8 pp);

}  // namespace orvex
