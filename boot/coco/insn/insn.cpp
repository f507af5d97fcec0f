/*
 * Decodes an instruction in stages, each getter first running the stage before it, so asking for a
 * late part pulls in the earlier ones. The stages share one record: next_byte moves over the
 * consumed bytes, attr is refined from opcode to group member, and opnd_bytes and addr_bytes
 * settle the sizes read later. A stage that succeeds sets its got flag and is not repeated.
 * insn_init must come first, and again after an error, because a failed stage can leave bytes
 * consumed and the record half filled.
 */
#include "boot/coco/insn/insn.h"

#include "orvex/errno.h"

namespace orvex {
namespace {

constexpr u8 opsize_prefix = 0x66;
constexpr u8 adsize_prefix = 0x67;
constexpr u8 rex_w = 0x08;
constexpr u8 rex2_w = 0x08;
constexpr u8 rex2_m0 = 0x80;
constexpr u8 rex2_byte = 0xd5;
constexpr u8 vex_w = 0x80;  // in the third byte of VEX3 and EVEX
constexpr u8 vex2_r = 0x80;
constexpr u8 vex_marker_bits = 0xc0;  // 32-bit code: mod 11 means VEX, not LES/LDS/BOUND
constexpr u8 escape_byte = 0x0f;
constexpr int emulate_prefix_len = 5;
// UD2 followed by a hypervisor's name: the forced-emulation prefixes.
constexpr u8 emulate_prefixes[][emulate_prefix_len] = {
    {0x0f, 0x0b, 'x', 'e', 'n'},
    {0x0f, 0x0b, 'k', 'v', 'm'},
};

long remaining(const insn *insn) { return insn->end_kaddr - insn->next_byte; }

// Reads n little-endian bytes at next_byte when they lie below end_kaddr.
bool fetch(insn *insn, int n, u32 *out) {
  // The check comes before any read, so a failed fetch leaves both next_byte and *out untouched. n
  // may be at most 4, the width of v.
  if (remaining(insn) < n) return false;
  u32 v = 0;
  for (int i = 0; i < n; i++) v |= u32{insn->next_byte[i]} << (8 * i);
  insn->next_byte += n;
  *out = v;
  return true;
}

// Sign-extends the value to 32 bits from the width read: the single byte FE becomes -2, while the
// two bytes FE 00 become 254.
bool fetch_signed(insn *insn, int n, insn_field *field) {
  u32 v;
  if (!fetch(insn, n, &v)) return false;
  if (n == 1)
    field->value = static_cast<s8>(v);
  else if (n == 2)
    field->value = static_cast<s16>(v);
  else
    field->value = static_cast<s32>(v);
  field->nbytes = static_cast<u8>(n);
  return true;
}

bool is_emulate_prefix(const insn *insn) {
  // With fewer than five bytes left there is no match, and the bytes are decoded as ordinary
  // opcode bytes.
  if (remaining(insn) < emulate_prefix_len) return false;
  for (const auto &p : emulate_prefixes) {
    bool same = true;
    for (int i = 0; i < emulate_prefix_len; i++) same = same && insn->next_byte[i] == p[i];
    if (same) return true;
  }
  return false;
}

// Legacy prefixes: up to four distinct bytes stored, repeats only counted.
int get_legacy_prefixes(insn *insn) {
  insn_field *p = &insn->prefixes;
  int stored = 0;
  u8 last = 0;
  while (remaining(insn) > 0) {
    u8 b = *insn->next_byte;
    u8 id = inat::prefix_id(inat_get_opcode_attribute(b));
    if (id == inat::pfx_none || id > inat::last_legacy_prefix) break;
    bool repeat = false;
    // Only the first occurrence may toggle the sizes below; toggling again on a repeated 66 or 67
    // would undo the change.
    for (int i = 0; i < stored; i++) repeat = repeat || p->bytes[i] == b;
    if (!repeat) {
      if (stored == 4) break;  // a fifth distinct prefix is read as the opcode
      p->bytes[stored++] = b;
      // The XOR switches between the two sizes of the mode: 8 to 4 in 64-bit code (8 ^ 12), 4 to 2
      // in 32-bit code (4 ^ 6). The operand size goes from 4 to 2 in both.
      if (b == adsize_prefix) insn->addr_bytes ^= insn->x86_64 ? 12 : 6;
      if (b == opsize_prefix) insn->opnd_bytes ^= 6;
    }
    p->nbytes++;
    last = b;
    insn->next_byte++;
    // A prefix must be followed by something, so success here guarantees the caller at least one
    // more readable byte.
    if (remaining(insn) <= 0) return -err::nodata;
  }
  if (last && p->bytes[3] != last) {
    // Slot 3 holds the last prefix; a different fourth byte moves to where
    // the last one was stored.
    u8 other = p->bytes[3];
    // For 66 F3 2E F0 66 the slots hold 66 F3 2E F0 and the last prefix is 66, so they become F0
    // F3 2E 66. With fewer than four stored, slot 3 is empty and the last prefix simply appears
    // twice: 66 F3 becomes 66 F3 00 F3.
    if (other)
      for (auto &slot : p->bytes)
        if (slot == last) slot = other;
    p->bytes[3] = last;
  }
  return 0;
}

// The two-byte form has no map field and implies map 1, the 0F opcodes. The longer forms name the
// map in their second byte: C4 E2 gives 0xE2 & 0x1f = 2.
u8 vex_map(const insn *insn) {
  const u8 *b = insn->vex_prefix.bytes;
  switch (insn->vex_prefix.nbytes) {
    case 2: return 1;
    case 3: return b[1] & 0x1f;
    default: return b[1] & 0x07;
  }
}

// The result uses the same numbering as the prefix ids 0 to 3, so it can index the variant tables
// directly.
u8 vex_pp(const insn *insn) {
  const u8 *b = insn->vex_prefix.bytes;
  return insn->vex_prefix.nbytes == 2 ? (b[1] & 3) : (b[2] & 3);
}

u8 vex_w_bit(const insn *insn) {
  return insn->vex_prefix.nbytes == 2 ? 0 : (insn->vex_prefix.bytes[2] & vex_w);
}

// The prefix that selects table variants: VEX/EVEX pp, else the last of 66, F3, F2.
u8 last_prefix_id(const insn *insn) {
  if (insn_has_vex(insn)) return vex_pp(insn);
  return inat_get_last_prefix_id(insn->prefixes.bytes[3]);
}

// Absent prefixes are marked too; whether one was present is told by its nbytes, not by got.
void mark_prefixes_done(insn *insn) {
  insn->rex_prefix.got = 1;
  insn->vex_prefix.got = 1;
  insn->prefixes.got = 1;
}

}  // namespace

void insn_init(insn *insn, const void *kaddr, int buf_len, int x86_64) {
  // A decode before the boot GHCB set-up would see empty tables and take every
  // escaped opcode for one without ModRM: fill them here instead.
  if (!inat_tables_filled) inat_fill_table_pointers();
  *insn = {};
  // With the window capped at 15 bytes, a longer encoding fails as running out of data. A negative
  // length becomes an empty window, so end_kaddr never lies before kaddr.
  if (buf_len > max_insn_size) buf_len = max_insn_size;
  if (buf_len < 0) buf_len = 0;
  insn->kaddr = insn->next_byte = static_cast<const u8 *>(kaddr);
  insn->end_kaddr = insn->kaddr + buf_len;
  insn->x86_64 = x86_64 ? 1 : 0;
  insn->opnd_bytes = 4;
  insn->addr_bytes = x86_64 ? 8 : 4;
}

int insn_get_prefixes(insn *insn) {
  if (insn->prefixes.got) return 0;
  if (is_emulate_prefix(insn)) {
    // These five bytes stay part of the instruction: length is counted from kaddr, and they use up
    // the 15-byte limit as well.
    insn->next_byte += emulate_prefix_len;
    insn->emulate_prefix_size = emulate_prefix_len;
  }
  if (remaining(insn) <= 0) return -err::nodata;
  if (int r = get_legacy_prefixes(insn)) return r;

  // Only 64-bit code has REX and REX2; in 32-bit code the same bytes, 40-4F and D5, are opcodes of
  // their own.
  if (insn->x86_64) {
    u8 b = *insn->next_byte;
    u8 id = inat::prefix_id(inat_get_opcode_attribute(b));
    if (id == inat::pfx_rex) {
      insn->rex_prefix.value = b;
      insn->rex_prefix.nbytes = 1;
      insn->next_byte++;
      // This runs after the legacy prefixes so that W wins over 66: 66 48 ends with an operand
      // size of 8, not 2.
      if (b & rex_w) insn->opnd_bytes = 8;
    } else if (id == inat::pfx_rex2) {
      if (remaining(insn) < 2) return -err::nodata;
      insn->rex_prefix.bytes[0] = rex2_byte;
      insn->rex_prefix.bytes[1] = insn->next_byte[1];
      insn->rex_prefix.nbytes = 2;
      insn->next_byte += 2;
      if (insn->rex_prefix.bytes[1] & rex2_w) insn->opnd_bytes = 8;
      mark_prefixes_done(insn);  // neither VEX nor EVEX follows REX2
      return 0;
    }
  }

  if (remaining(insn) <= 0) return -err::nodata;
  u8 b = *insn->next_byte;
  u8 id = inat::prefix_id(inat_get_opcode_attribute(b));
  if (id == inat::pfx_vex2 || id == inat::pfx_vex3 || id == inat::pfx_evex) {
    if (remaining(insn) < 2) return -err::nodata;
    u8 b2 = insn->next_byte[1];
    // next_byte has not moved yet, so the byte is left in place for insn_get_opcode to read as an
    // ordinary opcode.
    if (!insn->x86_64 && (b2 & vex_marker_bits) != vex_marker_bits) {
      mark_prefixes_done(insn);  // LES, LDS or BOUND
      return 0;
    }
    insn_field *v = &insn->vex_prefix;
    int n = id == inat::pfx_evex ? 4 : id == inat::pfx_vex3 ? 3 : 2;
    if (remaining(insn) < n) return -err::nodata;
    for (int i = 0; i < n; i++) v->bytes[i] = insn->next_byte[i];
    // The top bit of this byte is R, but the longer forms keep W at that position of bytes[2].
    // Clearing it in the copy makes the slot read as W = 0; nbytes still says 2.
    if (n == 2) v->bytes[2] = b2 & ~vex2_r;
    v->nbytes = static_cast<u8>(n);
    insn->next_byte += n;
    if (n != 2 && insn->x86_64 && (v->bytes[2] & vex_w)) insn->opnd_bytes = 8;
  }
  mark_prefixes_done(insn);
  return 0;
}

int insn_get_opcode(insn *insn) {
  if (insn->opcode.got) return 0;
  if (insn_get_prefixes(insn)) return -err::nodata;
  insn_field *op = &insn->opcode;
  u32 b;
  if (!fetch(insn, 1, &b)) return -err::nodata;
  op->bytes[0] = static_cast<u8>(b);
  op->nbytes = 1;

  if (insn_has_vex(insn)) {
    u8 pp = vex_pp(insn);
    // The prefix already names the map and the 66/F3/F2 variant, so there are no escape bytes to
    // follow.
    insn->attr = inat_get_avx_attribute(op->bytes[0], vex_map(insn), pp);
    if (inat::has(insn->attr, inat::evex_scalable) && !vex_w_bit(insn) && pp == inat::pfx_operand_size)
      insn->opnd_bytes = 2;
    if (inat::has(insn->attr, inat::evex_only) && !insn_is_evex(insn)) {
      insn->attr = 0;
      return -err::inval;
    }
    // A group opcode passes for now, since only its member can say whether VEX is allowed;
    // insn_get_modrm makes that check. An attribute of 0 from a missing table is refused here.
    if (!inat::has(insn->attr, inat::vex_ok) && !inat::group_id(insn->attr)) {
      insn->attr = 0;
      return -err::inval;
    }
    op->got = 1;  // a VEX or EVEX instruction has exactly one opcode byte
    return 0;
  }

  if (insn_is_rex2(insn)) {
    // M0 stands in for the 0F byte, so the lookup borrows that byte's attribute to reach the right
    // escape table although no 0F was read.
    if (insn->rex_prefix.bytes[1] & rex2_m0)
      insn->attr = inat_get_escape_attribute(op->bytes[0], last_prefix_id(insn),
                                             inat_get_opcode_attribute(escape_byte));
    else
      insn->attr = inat_get_opcode_attribute(op->bytes[0]);
    op->got = 1;
    return 0;
  }

  insn->attr = inat_get_opcode_attribute(op->bytes[0]);
  // Each byte's entry may name a further escape table: 0F 38 F0 takes three opcode bytes when the
  // entries of 0F and 38 both do so. The size of bytes bounds the loop at four.
  while (inat::escape_id(insn->attr) && op->nbytes < sizeof(op->bytes)) {
    if (!fetch(insn, 1, &b)) return -err::nodata;
    op->bytes[op->nbytes++] = static_cast<u8>(b);
    insn->attr = inat_get_escape_attribute(static_cast<u8>(b), last_prefix_id(insn), insn->attr);
  }
  // Reaching this point means no VEX or EVEX prefix was present, so opcodes that exist only in
  // those encodings are invalid.
  if (inat::has(insn->attr, inat::vex_only | inat::evex_only)) {
    insn->attr = 0;
    return -err::inval;
  }
  op->got = 1;
  return 0;
}

int insn_get_modrm(insn *insn) {
  if (insn->modrm.got) return 0;
  if (int r = insn_get_opcode(insn)) return r;
  if (inat::has(insn->attr, inat::modrm)) {
    u32 b;
    if (!fetch(insn, 1, &b)) return -err::nodata;
    insn->modrm.value = static_cast<insn_value_t>(b);
    insn->modrm.nbytes = 1;
    // The member's attributes replace the opcode's, and may change the immediate kind or the
    // operand size used by later stages.
    if (inat::group_id(insn->attr)) {
      insn->attr = inat_get_group_attribute(static_cast<u8>(b), last_prefix_id(insn), insn->attr);
      if (insn_has_vex(insn) && !inat::has(insn->attr, inat::vex_ok)) {
        insn->attr = 0;
        return -err::inval;
      }
    }
  }
  // This has to follow the group lookup, because the 64-bit default may belong to a single member.
  // It also overrides a 66 prefix.
  if (insn->x86_64 && inat::has(insn->attr, inat::force64)) insn->opnd_bytes = 8;
  insn->modrm.got = 1;
  return 0;
}

int insn_get_sib(insn *insn) {
  if (insn->sib.got) return 0;
  if (int r = insn_get_modrm(insn)) return r;
  // What the ModRM byte read says, not what the member's attribute says.
  if (insn->modrm.nbytes) {
    u8 m = insn->modrm.bytes[0];
    // ModRM 0x44 has mod 1 and rm 4, so a SIB byte follows; 0xC4 has mod 3, a register operand,
    // and none does. 16-bit addressing has no SIB form.
    if (insn->addr_bytes != 2 && insn_modrm_mod(m) != 3 && insn_modrm_rm(m) == 4) {
      u32 b;
      if (!fetch(insn, 1, &b)) return -err::nodata;
      insn->sib.value = static_cast<insn_value_t>(b);
      insn->sib.nbytes = 1;
    }
  }
  insn->sib.got = 1;
  return 0;
}

int insn_get_displacement(insn *insn) {
  if (insn->displacement.got) return 0;
  if (int r = insn_get_sib(insn)) return r;
  if (insn->modrm.nbytes) {
    u8 m = insn->modrm.bytes[0];
    u8 mod = insn_modrm_mod(m), rm = insn_modrm_rm(m);
    int n = 0;
    // With 32-bit or 64-bit addressing, ModRM 0x05 (mod 0, rm 5) takes four bytes, and so does
    // 0x04 with SIB 0x25, whose base field is 5. With 16-bit addressing it is 0x06 (mod 0, rm 6)
    // that takes two.
    if (mod == 1)
      n = 1;
    else if (insn->addr_bytes == 2)
      n = (mod == 2 || (mod == 0 && rm == 6)) ? 2 : 0;
    else if (mod == 2 || (mod == 0 && rm == 5) ||
             (mod == 0 && insn->sib.nbytes && (insn->sib.bytes[0] & 7) == 5))
      n = 4;
    if (mod != 3 && n && !fetch_signed(insn, n, &insn->displacement)) return -err::nodata;
  }
  insn->displacement.got = 1;
  return 0;
}

namespace {

// The size follows the address size, not the operand size. An 8-byte offset is split, low half
// first; both halves are stored signed, so the low one must be widened as unsigned when they are
// joined.
int get_moffset(insn *insn) {
  switch (insn->addr_bytes) {
    case 2:
      if (!fetch_signed(insn, 2, &insn->moffset1)) return -err::nodata;
      break;
    case 4:
      if (!fetch_signed(insn, 4, &insn->moffset1)) return -err::nodata;
      break;
    case 8:
      if (!fetch_signed(insn, 4, &insn->moffset1) || !fetch_signed(insn, 4, &insn->moffset2))
        return -err::nodata;
      break;
    default:
      return -err::nodata;
  }
  insn->moffset2.got = 1;
  return 0;
}

// Immediate by operand size: 2, 4 or (kind 7 only) 8 bytes in two halves.
int get_sized_immediate(insn *insn, bool allow_qword) {
  switch (insn->opnd_bytes) {
    case 2: return fetch_signed(insn, 2, &insn->immediate1) ? 0 : -err::nodata;
    case 4: return fetch_signed(insn, 4, &insn->immediate1) ? 0 : -err::nodata;
    case 8:
      // Kind imm_vword32 stays at four bytes even with a 64-bit operand size; only imm_vword grows
      // to eight.
      if (!allow_qword) return fetch_signed(insn, 4, &insn->immediate1) ? 0 : -err::nodata;
      if (!fetch_signed(insn, 4, &insn->immediate1) || !fetch_signed(insn, 4, &insn->immediate2))
        return -err::nodata;
      return 0;
    default: return -err::nodata;
  }
}

// The offset comes first in the instruction, then the 16-bit segment, which is fetched unsigned so
// that a selector such as 0xFFF8 does not turn negative. There is no form with an 8-byte offset.
int get_far_pointer(insn *insn) {
  if (insn->opnd_bytes != 2 && insn->opnd_bytes != 4) return -err::nodata;
  if (!fetch_signed(insn, insn->opnd_bytes, &insn->immediate1)) return -err::nodata;
  u32 segment;
  if (!fetch(insn, 2, &segment)) return -err::nodata;
  insn->immediate2.value = static_cast<insn_value_t>(segment);
  insn->immediate2.nbytes = 2;
  return 0;
}

int get_immediates(insn *insn) {
  int r = 0;
  switch (inat::immediate_kind(insn->attr)) {
    case inat::imm_none: break;
    case inat::imm_byte: r = fetch_signed(insn, 1, &insn->immediate1) ? 0 : -err::nodata; break;
    case inat::imm_word: r = fetch_signed(insn, 2, &insn->immediate1) ? 0 : -err::nodata; break;
    case inat::imm_dword: r = fetch_signed(insn, 4, &insn->immediate1) ? 0 : -err::nodata; break;
    case inat::imm_qword:
      if (!fetch_signed(insn, 4, &insn->immediate1) || !fetch_signed(insn, 4, &insn->immediate2))
        r = -err::nodata;
      break;
    case inat::imm_ptr:
      r = get_far_pointer(insn);
      // Set whether or not the read succeeded; success is recorded by immediate.got, and
      // immediate2.nbytes tells whether a second part was read.
      insn->immediate2.got = 1;
      break;
    case inat::imm_vword32: r = get_sized_immediate(insn, false); break;
    case inat::imm_vword:
      r = get_sized_immediate(insn, true);
      insn->immediate2.got = 1;
      break;
  }
  if (r) return r;
  // The extra byte follows the first immediate, so the order of these reads matters: imm_word with
  // second_imm consumes three bytes.
  if (inat::has(insn->attr, inat::second_imm) && !fetch_signed(insn, 1, &insn->immediate2))
    return -err::nodata;
  return 0;
}

}  // namespace

int insn_get_immediate(insn *insn) {
  if (insn->immediate.got) return 0;
  if (int r = insn_get_displacement(insn)) return r;
  // An offset and an immediate exclude each other and share storage, so the got flag set below
  // also covers moffset1 and immediate1.
  int r = inat::has(insn->attr, inat::moffset) ? get_moffset(insn) : get_immediates(insn);
  if (r) return r;
  insn->immediate.got = 1;
  return 0;
}

int insn_get_length(insn *insn) {
  // Zero can stand for "not computed yet" because a decoded instruction has at least one byte.
  if (insn->length) return 0;
  if (int r = insn_get_immediate(insn)) return r;
  insn->length = static_cast<u8>(insn->next_byte - insn->kaddr);
  return 0;
}

int insn_decode(insn *insn, const void *kaddr, int buf_len, insn_mode mode) {
  // Any mode other than these two is decoded as 32-bit code.
  bool x86_64 = mode == INSN_MODE_64 || mode == INSN_MODE_KERN;
  insn_init(insn, kaddr, buf_len, x86_64);
  if (int r = insn_get_immediate(insn)) return r;
  insn->length = static_cast<u8>(insn->next_byte - insn->kaddr);
  if (!insn->opcode.got || !insn->modrm.got || !insn->sib.got || !insn->displacement.got ||
      !insn->immediate.got)
    return -err::inval;
  return 0;
}

}  // namespace orvex
