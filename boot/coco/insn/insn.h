#pragma once
// The x86 instruction decoder: splits up to 15 bytes of 32-bit or 64-bit code
// into prefixes, REX/REX2, VEX/EVEX, opcode, ModRM, SIB, displacement and
// immediates, driven by the opcode attribute tables. It checks no more than
// the VEX/EVEX validity the tables record, and writes only the record.
#include "boot/coco/insn/inat.h"
#include "orvex/types.h"

namespace orvex {

using insn_value_t = s32;

struct insn_field {
  union {
    insn_value_t value;
    u8 bytes[4];
  };
  u8 got;     // the stage has run (also when the part is absent)
  u8 nbytes;  // instruction bytes the part occupies
};

struct insn {
  insn_field prefixes;  // bytes[3] is always the last legacy prefix
  insn_field rex_prefix;
  insn_field vex_prefix;
  insn_field opcode;
  insn_field modrm;
  insn_field sib;
  insn_field displacement;
  union {
    insn_field immediate;
    insn_field moffset1;
    insn_field immediate1;
  };
  union {
    insn_field moffset2;
    insn_field immediate2;
  };
  int emulate_prefix_size;
  insn_attr_t attr;
  u8 opnd_bytes;
  u8 addr_bytes;
  u8 length;
  u8 x86_64;
  const u8 *kaddr;
  const u8 *end_kaddr;
  const u8 *next_byte;
};

enum insn_mode : int {
  INSN_MODE_32 = 0,
  INSN_MODE_64 = 1,
  INSN_MODE_KERN = 2,  // the image's own code: 64-bit
  INSN_NUM_MODES = 3,
};

inline constexpr int max_insn_size = 15;

void insn_init(insn *insn, const void *kaddr, int buf_len, int x86_64);
int insn_get_prefixes(insn *insn);
int insn_get_opcode(insn *insn);
int insn_get_modrm(insn *insn);
int insn_get_sib(insn *insn);
int insn_get_displacement(insn *insn);
int insn_get_immediate(insn *insn);
int insn_get_length(insn *insn);
// Decodes one whole instruction: 0, -22 (invalid) or -61 (runs past the buffer).
int insn_decode(insn *insn, const void *kaddr, int buf_len, insn_mode mode);

// Views of the prefix fields.
inline bool insn_is_evex(const insn *i) { return i->vex_prefix.nbytes == 4; }
inline bool insn_has_vex(const insn *i) { return i->vex_prefix.nbytes != 0; }
inline bool insn_is_rex2(const insn *i) { return i->rex_prefix.nbytes == 2; }
inline u8 insn_modrm_mod(u8 modrm) { return modrm >> 6; }
inline u8 insn_modrm_reg(u8 modrm) { return (modrm >> 3) & 7; }
inline u8 insn_modrm_rm(u8 modrm) { return modrm & 7; }

}  // namespace orvex
