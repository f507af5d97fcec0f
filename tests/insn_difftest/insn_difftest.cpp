// Differential test of the instruction decoder against Capstone (lengths and
// field offsets) and LLVM's disassembler (lengths).
//
//   insn_difftest --subset     fixed seed, a sample of every source (unit)
//   insn_difftest --full       every enumerated form, millions of random
//                              strings, the instruction streams of large
//                              binaries on the machine
//
// Every sample ends in agreement, in a named divergence class where the
// decoder deliberately differs from the oracles, or in a fault. Classes are
// counted and printed; any fault fails the run and prints its bytes.
#include <elf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "boot/coco/insn/insn.h"
#include "tests/insn_difftest/oracles.h"

namespace {

using orvex::insn;
using orvex::u8;
namespace inat = orvex::inat;

constexpr int buf_size = 15;

struct sample {
  u8 b[buf_size];
  int n;
  bool x86_64;
};

std::string hex(const u8 *b, int n) {
  std::string s;
  char t[4];
  for (int i = 0; i < n; i++) {
    snprintf(t, sizeof t, "%02x ", b[i]);
    s += t;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

struct mine_view {
  int r = 0;
  int length = 0;
  int modrm_offset = 0, disp_offset = 0, disp_size = 0, imm_offset = 0, imm_size = 0;
  insn i{};
};

mine_view decode_mine(const sample &s) {
  mine_view m;
  m.r = orvex::insn_decode(&m.i, s.b, s.n, s.x86_64 ? orvex::INSN_MODE_64 : orvex::INSN_MODE_32);
  if (m.r) return m;
  const insn &i = m.i;
  m.length = i.length;
  int at = i.emulate_prefix_size + i.prefixes.nbytes + i.rex_prefix.nbytes + i.vex_prefix.nbytes + i.opcode.nbytes;
  if (i.modrm.nbytes) m.modrm_offset = at;
  at += i.modrm.nbytes + i.sib.nbytes;
  if (i.displacement.nbytes) {
    m.disp_offset = at;
    m.disp_size = i.displacement.nbytes;
  }
  at += i.displacement.nbytes;
  if (inat::has(i.attr, inat::moffset)) {  // Capstone calls the offset a displacement
    m.disp_offset = at;
    m.disp_size = i.moffset1.nbytes + i.moffset2.nbytes;
  } else if (i.immediate1.nbytes) {
    m.imm_offset = at;
    m.imm_size = i.immediate1.nbytes;
    unsigned kind = inat::immediate_kind(i.attr);
    if ((kind == inat::imm_qword || kind == inat::imm_vword) && i.immediate2.nbytes) m.imm_size += i.immediate2.nbytes;
  }
  return m;
}

// --- verdicts ---------------------------------------------------------------

struct tally {
  long count = 0;
  std::vector<std::string> examples;
  void add(const std::string &e, size_t keep) {
    count++;
    if (examples.size() < keep) examples.push_back(e);
  }
};

struct report {
  long samples = 0, agree = 0, all_reject = 0;
  long assembler_only = 0;  // assembler-made instructions neither oracle knows
  std::map<std::string, tally> classes;
  std::map<std::string, tally> faults;
  long fault_count() const {
    long n = 0;
    for (auto &[k, t] : faults) n += t.count;
    return n;
  }
};

bool is_legacy_prefix(u8 b) {
  u8 id = inat::prefix_id(orvex::inat_get_opcode_attribute(b));
  return id >= 1 && id <= inat::last_legacy_prefix;
}

bool has_prefix(const insn &i, u8 p) {
  for (u8 b : i.prefixes.bytes)
    if (b == p) return true;
  return false;
}

u8 first_opcode(const insn &i) { return i.opcode.bytes[0]; }

// The classes where the decoder deliberately differs from the oracles, in the
// order they are tried. Each looks at the sample and the decoder's record.
struct divergence {
  const char *name;
  bool (*applies)(const sample &, const mine_view &, int llvm_length, int capstone_length);
};

const divergence divergences[] = {
    {"forced-emulation-prefix", [](const sample &, const mine_view &m, int, int) { return m.r == 0 && m.i.emulate_prefix_size; }},
    // The decoder takes a REX byte that is not right before the opcode as an
    // instruction of its own; hardware ignores it, the oracles vary.
    {"stray-rex",
     [](const sample &s, const mine_view &m, int, int) {
       if (!s.x86_64) return false;
       int at = m.i.emulate_prefix_size + m.i.prefixes.nbytes;
       for (int k = at; k < s.n && k < at + 2; k++) {
         u8 b = s.b[k];
         if ((b & 0xf0) == 0x40 && k + 1 < s.n && (is_legacy_prefix(s.b[k + 1]) || (s.b[k + 1] & 0xf0) == 0x40))
           return true;
       }
       return false;
     }},
    // A fifth distinct legacy prefix ends the prefix run and is read as the opcode.
    {"five-distinct-prefixes",
     [](const sample &, const mine_view &m, int, int) {
       return m.r == 0 && m.i.prefixes.bytes[0] && m.i.prefixes.bytes[1] && m.i.prefixes.bytes[2] &&
              m.i.prefixes.bytes[3] && is_legacy_prefix(first_opcode(m.i)) && !m.i.vex_prefix.nbytes;
     }},
    // Table variants follow the last legacy prefix only, and only when it is
    // 66, F3 or F2; hardware finds a mandatory prefix anywhere in the run and
    // gives F3/F2 precedence over 66.
    {"mandatory-prefix-not-last",
     [](const sample &, const mine_view &m, int, int) {
       int n = has_prefix(m.i, 0x66) + has_prefix(m.i, 0xf3) + has_prefix(m.i, 0xf2);
       u8 last = m.i.prefixes.bytes[3];
       return n >= 2 || (n == 1 && last != 0x66 && last != 0xf3 && last != 0xf2);
     }},
    // MOV to or from control and debug registers ignores ModRM.mod; the
    // decoder applies the ordinary ModRM rules.
    {"mov-cr-dr-mod-ignored",
     [](const sample &, const mine_view &m, int, int) {
       return m.r == 0 && !m.i.vex_prefix.nbytes && m.i.opcode.nbytes == 2 && m.i.opcode.bytes[0] == 0x0f &&
              m.i.opcode.bytes[1] >= 0x20 && m.i.opcode.bytes[1] <= 0x23 && (m.i.modrm.bytes[0] >> 6) != 3;
     }},
    // UD0 and UD1 take a ModRM byte; Capstone reads them without one.
    {"ud0-ud1-modrm",
     [](const sample &, const mine_view &m, int, int) {
       return m.r == 0 && !m.i.vex_prefix.nbytes && m.i.opcode.nbytes == 2 && m.i.opcode.bytes[0] == 0x0f &&
              (m.i.opcode.bytes[1] == 0xff || m.i.opcode.bytes[1] == 0xb9);
     }},
    // An escaped opcode that the map lists only with a mandatory prefix, met
    // without it: the empty column gives no ModRM and no immediate. LLVM
    // rejects these; Capstone decodes the prefixed form anyway.
    {"no-form-in-the-prefix-column",
     [](const sample &, const mine_view &m, int ll, int) {
       bool empty = m.r == 0 && (m.i.attr & ~inat::variant) == 0;
       return !ll && (empty || m.r == -22) && !m.i.vex_prefix.nbytes && m.i.opcode.nbytes >= 2;
     }},
    // LLVM 14 decodes 0F 38 F8 as MOVDIR64B without its 66.
    {"llvm-movdir64b-without-66",
     [](const sample &, const mine_view &m, int ll, int cs) {
       return ll && !cs && !m.i.vex_prefix.nbytes && m.i.opcode.nbytes == 3 && m.i.opcode.bytes[1] == 0x38 &&
              m.i.opcode.bytes[2] == 0xf8 && !has_prefix(m.i, 0x66);
     }},
    // LLVM 14 takes 67 in front of a VEX prefix in 64-bit code for the start
    // of a legacy instruction; the other oracle and the decoder do not.
    {"llvm-address-size-before-vex",
     [](const sample &s, const mine_view &m, int ll, int cs) {
       return s.x86_64 && ll && !cs && m.r && has_prefix(m.i, 0x67) && m.i.vex_prefix.nbytes;
     }},
    // LLVM knows every encoding Capstone knows; what only Capstone accepts is
    // an invalid form whose length means nothing.
    {"only-capstone-accepts", [](const sample &, const mine_view &, int ll, int cs) { return !ll && cs; }},
    // 66 on a near branch in 64-bit code: the decoder follows the rule that
    // ignores it (rel32), the oracles the one that shortens it (rel16).
    {"near-branch-66-in-64-bit",
     [](const sample &s, const mine_view &m, int, int) {
       if (!s.x86_64 || !has_prefix(m.i, 0x66) || m.i.vex_prefix.nbytes) return false;
       u8 op = first_opcode(m.i);
       return op == 0xe8 || op == 0xe9 || (op == 0x0f && m.i.opcode.nbytes == 2 && (m.i.opcode.bytes[1] & 0xf0) == 0x80);
     }},
    // The 64-bit default of PUSH imm overrides 66 for the immediate's size.
    {"push-imm-66-in-64-bit",
     [](const sample &s, const mine_view &m, int, int) {
       return s.x86_64 && has_prefix(m.i, 0x66) && !m.i.vex_prefix.nbytes && m.i.opcode.nbytes == 1 &&
              first_opcode(m.i) == 0x68;
     }},
    // Encodings one vendor alone defines are not in the map.
    {"outside-the-published-map",
     [](const sample &s, const mine_view &m, int, int) {
       int at = m.i.emulate_prefix_size + m.i.prefixes.nbytes + m.i.rex_prefix.nbytes;
       if (at + 1 >= s.n) return false;
       u8 b0 = s.b[at], b1 = s.b[at + 1];
       if (b0 == 0x8f && (b1 & 0x1f) >= 8) return true;  // XOP (POP has ModRM.reg 0)
       if (b0 == 0x0f && (b1 == 0x0f || b1 == 0x0e)) return true;                         // 3DNow!
       if (b0 == 0x0f && (b1 == 0x78 || b1 == 0x79) && (has_prefix(m.i, 0x66) || has_prefix(m.i, 0xf2)))
         return true;  // SSE4a EXTRQ/INSERTQ
       if (b0 == 0x0f && b1 == 0x01 && at + 2 < s.n && (s.b[at + 2] & 0xf8) == 0xd8) return true;  // SVM
       if (b0 == 0xc4 && at + 3 < s.n && (b1 & 0x1f) == 3) {  // FMA4 and VPERMIL2
         u8 op = s.b[at + 3];
         if ((op >= 0x48 && op <= 0x49) || (op >= 0x5c && op <= 0x5f) || (op >= 0x68 && op <= 0x7f)) return true;
       }
       return false;
     }},
};

void judge(const sample &s, const mine_view &m, int ll, const difftest::capstone_view &cs_in, report &rep,
           const char *source) {
  rep.samples++;
  // An oracle that stops inside the prefix run has printed the prefixes as
  // instructions of their own: it rejected what follows.
  int run_end = 0;
  while (run_end < s.n && is_legacy_prefix(s.b[run_end])) run_end++;
  if (ll && ll <= run_end) ll = 0;
  difftest::capstone_view cs = cs_in;
  if (cs.length && cs.length <= run_end) cs.length = 0;
  auto example = [&](const char *why) {
    char t[160];
    snprintf(t, sizeof t, "%s %s: mine %d/%d llvm %d capstone %d (%s) [%s]", s.x86_64 ? "64" : "32", source, m.r,
             m.length, ll, cs.length, why, "");
    return hex(s.b, s.n) + "  " + t;
  };
  auto classify = [&]() -> const char * {
    for (const auto &d : divergences)
      if (d.applies(s, m, ll, cs.length)) return d.name;
    return nullptr;
  };

  if (!ll && !cs.length) {
    if (m.r) {
      rep.all_reject++;
      return;
    }
    // Beyond the VEX/EVEX rules the decoder checks no existence: it splits
    // whatever the attribute word describes.
    rep.classes[m.i.vex_prefix.nbytes ? "not-an-instruction-to-the-oracles (VEX/EVEX)"
                                      : "not-an-instruction-to-the-oracles (legacy)"]
        .add(example("accepted"), 2);
    return;
  }
  int ref = ll ? ll : cs.length;
  if (ll && cs.length && ll != cs.length) {
    if (m.r == 0 && (m.length == ll || m.length == cs.length)) {
      rep.classes["oracles-disagree"].add(example("split"), 2);
      return;
    }
  }
  if (m.r == 0 && m.length == ref && (!cs.length || cs.length == m.length)) {
    if (cs.length) {
      // Offsets only: Capstone's sizes follow the operand size, not the encoding.
      bool fields = m.modrm_offset == cs.modrm_offset && m.disp_offset == cs.disp_offset &&
                    m.imm_offset == cs.imm_offset;
      if (!fields) {
        char why[128];
        snprintf(why, sizeof why, "fields mine %d %d/%d %d/%d capstone %d %d/%d %d/%d", m.modrm_offset, m.disp_offset,
                 m.disp_size, m.imm_offset, m.imm_size, cs.modrm_offset, cs.disp_offset, cs.disp_size, cs.imm_offset,
                 cs.imm_size);
        // Capstone reports only ENTER's first immediate.
        if (m.i.opcode.nbytes == 1 && first_opcode(m.i) == 0xc8 && !m.i.vex_prefix.nbytes) {
          rep.classes["capstone-one-immediate-for-enter"].add(example(why), 2);
          return;
        }
        // Capstone gives the register-only members of some groups (ENDBR64
        // among them) no ModRM byte although it counts the byte.
        if (cs.modrm_offset == 0 && m.modrm_offset && (m.i.modrm.bytes[0] >> 6) == 3 && m.i.opcode.nbytes == 2 &&
            inat::group_id(orvex::inat_get_escape_attribute(m.i.opcode.bytes[1], 0, orvex::inat_get_opcode_attribute(0x0f)))) {
          rep.classes["capstone-no-modrm-for-register-only-group-members"].add(example(why), 2);
          return;
        }
        // Capstone reports a far pointer's segment as its immediate.
        if (m.i.opcode.nbytes == 1 && (first_opcode(m.i) == 0x9a || first_opcode(m.i) == 0xea) &&
            cs.imm_offset == m.imm_offset + m.i.immediate1.nbytes) {
          rep.classes["capstone-far-pointer-segment-as-immediate"].add(example(why), 2);
          return;
        }
        rep.faults["field offsets"].add(example(why), 20);
        return;
      }
    }
    rep.agree++;
    return;
  }
  if (const char *c = classify()) {
    rep.classes[c].add(example("length"), 2);
    return;
  }
  rep.faults[m.r ? "decoder rejects" : "length"].add(example("length"), 20);
}

void run(difftest::oracles &o, const sample &s, report &rep, const char *source) {
  mine_view m = decode_mine(s);
  int ll = o.llvm(s.b, s.n, s.x86_64);
  difftest::capstone_view cs = o.capstone(s.b, s.n, s.x86_64);
  judge(s, m, ll, cs, rep, source);
}

// --- (a) every opcode of every map, with ModRM/SIB/size variants ---------------

struct modrm_form {
  std::vector<u8> bytes;  // ModRM (reg 0) and what follows it
};

const modrm_form modrm_forms[] = {
    {{0x00}}, {{0x04, 0x24}}, {{0x04, 0x25}}, {{0x05}}, {{0x44, 0x24}}, {{0x80}}, {{0xc0}},
};

void fill_padding(sample &s, int at, std::mt19937_64 &rng) {
  for (int k = at; k < buf_size; k++) s.b[k] = static_cast<u8>(rng());
  s.n = buf_size;
}

template <typename Emit>
void with_modrm_variants(Emit emit) {
  for (int reg = 0; reg < 8; reg++)
    for (const auto &f : modrm_forms) {
      std::vector<u8> v = f.bytes;
      v[0] |= static_cast<u8>(reg << 3);
      emit(v);
    }
}

// One sample per opcode and ModRM variant behind the given leading bytes.
template <typename Keep>
void opcode_row(difftest::oracles &o, report &rep, std::mt19937_64 &rng, bool x86_64, const std::vector<u8> &lead,
                const char *source, Keep keep) {
  for (int op = 0; op < 256; op++)
    with_modrm_variants([&](const std::vector<u8> &mr) {
      if (!keep()) return;
      sample s{};
      s.x86_64 = x86_64;
      int at = 0;
      for (u8 x : lead) s.b[at++] = x;
      s.b[at++] = static_cast<u8>(op);
      for (u8 x : mr) s.b[at++] = x;
      fill_padding(s, at, rng);
      run(o, s, rep, source);
    });
}

void enumerate(difftest::oracles &o, report &rep, std::mt19937_64 &rng, unsigned keep_one_in) {
  const std::vector<u8> escapes[] = {{}, {0x0f}, {0x0f, 0x38}, {0x0f, 0x3a}};
  const u8 columns[] = {0, 0x66, 0xf3, 0xf2};
  auto keep = [&] { return keep_one_in <= 1 || rng() % keep_one_in == 0; };
  for (bool x86_64 : {false, true}) {
    // Legacy maps, with each mandatory prefix and with REX.W.
    for (const auto &esc : escapes)
      for (u8 col : columns)
        for (int rexw = 0; rexw < (x86_64 ? 2 : 1); rexw++) {
          std::vector<u8> lead;
          if (col) lead.push_back(col);
          if (rexw) lead.push_back(0x48);
          lead.insert(lead.end(), esc.begin(), esc.end());
          opcode_row(o, rep, rng, x86_64, lead, "enum-legacy", keep);
        }
    for (int pp = 0; pp < 4; pp++)
      for (int l = 0; l < 2; l++) {
        // VEX2 (map 1) and VEX3 maps 1-3 by W, L and pp.
        opcode_row(o, rep, rng, x86_64, {0xc5, static_cast<u8>(0xf8 | (l << 2) | pp)}, "enum-vex", keep);
        for (int map = 1; map <= 3; map++)
          for (int w = 0; w < 2; w++)
            opcode_row(o, rep, rng, x86_64,
                       {0xc4, static_cast<u8>(0xe0 | map), static_cast<u8>((w << 7) | 0x78 | (l << 2) | pp)},
                       "enum-vex", keep);
      }
    // EVEX maps 1, 2, 3, 5 and 6, 512-bit, V' set, no masking (no oracle
    // knows map 4).
    for (int map : {1, 2, 3, 5, 6})
      for (int pp = 0; pp < 4; pp++)
        for (int w = 0; w < 2; w++)
          opcode_row(o, rep, rng, x86_64,
                     {0x62, static_cast<u8>(0xf0 | map), static_cast<u8>((w << 7) | 0x7c | pp), 0x48}, "enum-evex",
                     keep);
  }
}

// --- (b) biased random prefix and opcode strings -------------------------------

void random_strings(difftest::oracles &o, report &rep, std::mt19937_64 &rng, long count) {
  const u8 legacy[] = {0x66, 0x67, 0xf2, 0xf3, 0xf0, 0x2e, 0x3e, 0x26, 0x64, 0x65, 0x36};
  for (long k = 0; k < count; k++) {
    sample s{};
    s.x86_64 = k & 1;
    int at = 0;
    int np = static_cast<int>(rng() % 7) - 2;
    for (int p = 0; p < np; p++) s.b[at++] = legacy[rng() % sizeof legacy];
    unsigned pick = rng() % 100;
    if (s.x86_64 && pick < 25) s.b[at++] = static_cast<u8>(0x40 | (rng() & 15));
    pick = rng() % 100;
    if (pick < 8) {  // VEX2
      s.b[at++] = 0xc5;
      s.b[at++] = static_cast<u8>(rng() | (s.x86_64 && rng() % 2 ? 0 : 0xc0));
    } else if (pick < 18) {  // VEX3
      s.b[at++] = 0xc4;
      s.b[at++] = static_cast<u8>((rng() & 0xe0 ? 0xe0 : 0) | (1 + rng() % 3) | (s.x86_64 ? rng() & 0xe0 : 0xc0));
      s.b[at++] = static_cast<u8>(rng());
    } else if (pick < 28) {  // EVEX
      s.b[at++] = 0x62;
      static const u8 maps[] = {1, 2, 3, 5, 6};
      s.b[at++] = static_cast<u8>(0xf0 | maps[rng() % 5]);
      s.b[at++] = static_cast<u8>(rng() | 0x04);
      s.b[at++] = static_cast<u8>(rng());
    } else if (pick < 70) {
      static const std::vector<u8> esc[] = {{0x0f}, {0x0f}, {0x0f, 0x38}, {0x0f, 0x3a}};
      for (u8 e : esc[rng() % 4]) s.b[at++] = e;
    }
    fill_padding(s, at, rng);
    run(o, s, rep, "random");
  }
}

// --- (c) instruction streams of binaries -----------------------------------------

bool read_text(const std::string &path, std::vector<u8> &text) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::vector<char> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (all.size() < sizeof(Elf64_Ehdr)) return false;
  Elf64_Ehdr eh;
  std::memcpy(&eh, all.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) || eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_machine != EM_X86_64)
    return false;
  if (eh.e_shoff + size_t{eh.e_shnum} * sizeof(Elf64_Shdr) > all.size() || eh.e_shstrndx >= eh.e_shnum) return false;
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  std::memcpy(sh.data(), all.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
  const Elf64_Shdr &names = sh[eh.e_shstrndx];
  for (const auto &h : sh) {
    if (h.sh_name >= names.sh_size) continue;
    const char *name = all.data() + names.sh_offset + h.sh_name;
    if (std::strcmp(name, ".text") == 0 && h.sh_offset + h.sh_size <= all.size()) {
      text.assign(all.begin() + static_cast<long>(h.sh_offset), all.begin() + static_cast<long>(h.sh_offset + h.sh_size));
      return true;
    }
  }
  return false;
}

void binary_stream(difftest::oracles &o, report &rep, const std::string &path, size_t limit) {
  std::vector<u8> text;
  if (!read_text(path, text)) {
    printf("  (skipped %s: no x86-64 .text)\n", path.c_str());
    return;
  }
  if (limit && text.size() > limit) text.resize(limit);
  long before = rep.samples;
  for (size_t at = 0; at < text.size();) {
    sample s{};
    s.x86_64 = true;
    s.n = static_cast<int>(std::min<size_t>(buf_size, text.size() - at));
    std::memcpy(s.b, text.data() + at, s.n);
    mine_view m = decode_mine(s);
    int ll = o.llvm(s.b, s.n, true);
    judge(s, m, ll, o.capstone(s.b, s.n, true), rep, "binary");
    at += ll ? ll : (m.r == 0 ? m.length : 1);
  }
  printf("  %s: %zu bytes of .text, %ld instructions\n", path.c_str(), text.size(), rep.samples - before);
}

// Instructions from the assembler's listing, one line of hex each: the
// assembler's length is the reference; the oracles add field offsets where
// they know the instruction.
void assembler_list(difftest::oracles &o, report &rep, const std::string &path, bool x86_64) {
  std::ifstream f(path);
  if (!f) {
    rep.faults["assembler list"].add("cannot read " + path, 1);
    return;
  }
  long before = rep.samples;
  for (std::string line; std::getline(f, line);) {
    if (line.empty()) continue;
    sample s{};
    s.x86_64 = x86_64;
    s.n = static_cast<int>(line.size() / 2);
    if (s.n > buf_size) s.n = buf_size;
    for (int k = 0; k < s.n; k++) s.b[k] = static_cast<u8>(std::stoi(line.substr(2 * k, 2), nullptr, 16));
    mine_view m = decode_mine(s);
    if (m.r || m.length != static_cast<int>(line.size() / 2)) {
      rep.samples++;
      char t[64];
      snprintf(t, sizeof t, "  assembler: mine %d/%d, want %zu", m.r, m.length, line.size() / 2);
      rep.faults["assembler-made length"].add(hex(s.b, s.n) + t, 20);
      continue;
    }
    int ll = o.llvm(s.b, s.n, x86_64);
    difftest::capstone_view cs = o.capstone(s.b, s.n, x86_64);
    if (ll == s.n || cs.length == s.n) {
      judge(s, m, ll, cs, rep, "assembler");
    } else {
      rep.samples++;
      rep.agree++;
      rep.assembler_only++;
    }
  }
  printf("  %s: %ld instructions\n", path.c_str(), rep.samples - before);
}

// --- (d) REX2 and EVEX map 4 fixtures --------------------------------------------

struct apx_fixture {
  const char *what;
  std::vector<u8> code;
  int length, rex, vex, modrm, imm;
};

// Lengths as the APX encoding rules give them: REX2 is two bytes in front of a
// one-byte or 0F-map opcode; EVEX map 4 carries the legacy opcode's ModRM and
// immediate, with pp 66 selecting 16-bit operands when W is 0.
const apx_fixture apx_fixtures[] = {
    {"REX2 ADD r/m32, r32", {0xd5, 0x11, 0x01, 0xc8}, 4, 2, 0, 1, 0},
    {"REX2.W MOV r64, r/m64 with SIB and disp8", {0xd5, 0x4c, 0x8b, 0x44, 0x24, 0x08}, 6, 2, 0, 1, 0},
    {"REX2 MOV r32, imm32", {0xd5, 0x01, 0xb8, 1, 2, 3, 4}, 7, 2, 0, 0, 4},
    {"REX2.W MOVABS r64, imm64", {0xd5, 0x19, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}, 11, 2, 0, 0, 8},
    {"JMPABS (REX2 A1 imm64)", {0xd5, 0x00, 0xa1, 1, 2, 3, 4, 5, 6, 7, 8}, 11, 2, 0, 0, 8},
    {"REX2.M0 IMUL r32, r/m32", {0xd5, 0xc5, 0xaf, 0xc1}, 4, 2, 0, 1, 0},
    {"REX2.M0 POPCNT with F3", {0xf3, 0xd5, 0xc0, 0xb8, 0xc1}, 5, 2, 0, 1, 0},
    {"REX2 with 66: ADD r/m16, imm16", {0x66, 0xd5, 0x01, 0x81, 0xc0, 0x34, 0x12}, 7, 2, 0, 1, 2},
    {"REX2 PUSHP (50+r)", {0xd5, 0x08, 0x50}, 3, 2, 0, 0, 0},
    {"EVEX map 4 ADD with a new destination", {0x62, 0xf4, 0x7c, 0x18, 0x01, 0xc8}, 6, 0, 4, 1, 0},
    {"EVEX map 4 ADD r/m64, imm32 (W1)", {0x62, 0xf4, 0xfc, 0x18, 0x81, 0xc0, 1, 2, 3, 4}, 10, 0, 4, 1, 4},
    {"EVEX map 4 ADD r/m16, imm16 (pp 66)", {0x62, 0xf4, 0x7d, 0x18, 0x81, 0xc0, 1, 2}, 8, 0, 4, 1, 2},
    {"EVEX map 4 ADD r/m32, imm8", {0x62, 0xf4, 0x7c, 0x18, 0x83, 0xc0, 0x05}, 7, 0, 4, 1, 1},
    {"EVEX map 4 SUB with SIB and disp32", {0x62, 0xf4, 0x7c, 0x18, 0x29, 0x84, 0x24, 1, 2, 3, 4}, 11, 0, 4, 1, 0},
    {"EVEX map 4 SHLD imm8", {0x62, 0xf4, 0x7c, 0x18, 0x24, 0xc0, 0x05}, 7, 0, 4, 1, 1},
    {"EVEX map 4 SHRD by CL", {0x62, 0xf4, 0x7c, 0x18, 0xad, 0xc0}, 6, 0, 4, 1, 0},
    {"EVEX map 4 IMUL r, r/m, imm32", {0x62, 0xf4, 0x7c, 0x08, 0x69, 0xc0, 1, 2, 3, 4}, 10, 0, 4, 1, 4},
    {"EVEX map 4 IMUL r16, r/m16, imm16", {0x62, 0xf4, 0x7d, 0x08, 0x69, 0xc0, 1, 2}, 8, 0, 4, 1, 2},
    {"CCMPcc r/m, r", {0x62, 0xf4, 0x04, 0x0a, 0x39, 0xc0}, 6, 0, 4, 1, 0},
    {"CCMPcc r/m32, imm32 (group 1 /7)", {0x62, 0xf4, 0x04, 0x0a, 0x81, 0xf8, 1, 2, 3, 4}, 10, 0, 4, 1, 4},
    {"CTESTcc r/m8, imm8 (F6 /0)", {0x62, 0xf4, 0x04, 0x0a, 0xf6, 0xc0, 0x01}, 7, 0, 4, 1, 1},
    {"CTESTcc r/m32, imm32 (F7 /0)", {0x62, 0xf4, 0x04, 0x0a, 0xf7, 0xc0, 1, 2, 3, 4}, 10, 0, 4, 1, 4},
    {"NOT r/m32 (F7 /2), no immediate", {0x62, 0xf4, 0x7c, 0x18, 0xf7, 0xd0}, 6, 0, 4, 1, 0},
    {"SHL r/m32, imm8 (C1 /4)", {0x62, 0xf4, 0x7c, 0x18, 0xc1, 0xe0, 0x03}, 7, 0, 4, 1, 1},
    {"INC r/m32 (FF /0)", {0x62, 0xf4, 0x7c, 0x18, 0xff, 0xc0}, 6, 0, 4, 1, 0},
    {"PUSH2 (FF /6)", {0x62, 0xf4, 0x44, 0x18, 0xff, 0xf0}, 6, 0, 4, 1, 0},
    {"POP2 (8F /0)", {0x62, 0xf4, 0x44, 0x18, 0x8f, 0xc0}, 6, 0, 4, 1, 0},
    {"CMOVcc with a new destination", {0x62, 0xf4, 0x7c, 0x18, 0x44, 0xc1}, 6, 0, 4, 1, 0},
    {"SETZUcc (F2 40+cc)", {0x62, 0xf4, 0x7f, 0x18, 0x44, 0xc0}, 6, 0, 4, 1, 0},
    {"POPCNT with NF", {0x62, 0xf4, 0x7c, 0x0c, 0x88, 0xc1}, 6, 0, 4, 1, 0},
    {"TZCNT from memory, disp8", {0x62, 0xf4, 0x7c, 0x08, 0xf4, 0x40, 0x10}, 7, 0, 4, 1, 0},
    {"MOVBE", {0x62, 0xf4, 0x7c, 0x08, 0x61, 0x00}, 6, 0, 4, 1, 0},
    {"CRC32 r32, r/m8", {0x62, 0xf4, 0x7c, 0x08, 0xf0, 0xc1}, 6, 0, 4, 1, 0},
    {"ADCX (66)", {0x62, 0xf4, 0x7d, 0x08, 0x66, 0xc1}, 6, 0, 4, 1, 0},
    {"ENQCMD (F2)", {0x62, 0xf4, 0x7f, 0x08, 0xf8, 0x00}, 6, 0, 4, 1, 0},
    {"INVPCID (F3)", {0x62, 0xf4, 0x7e, 0x08, 0xf2, 0x00}, 6, 0, 4, 1, 0},
};

void apx(report &rep) {
  for (const auto &f : apx_fixtures) {
    sample s{};
    s.x86_64 = true;
    s.n = static_cast<int>(f.code.size());
    std::memcpy(s.b, f.code.data(), f.code.size());
    mine_view m = decode_mine(s);
    rep.samples++;
    int imm = m.i.immediate1.nbytes + m.i.immediate2.nbytes;
    if (m.r || m.length != f.length || m.i.rex_prefix.nbytes != f.rex || m.i.vex_prefix.nbytes != f.vex ||
        m.i.modrm.nbytes != f.modrm || imm != f.imm) {
      char t[160];
      snprintf(t, sizeof t, "%s: mine %d len %d rex %d vex %d modrm %d imm %d, want len %d rex %d vex %d modrm %d imm %d",
               f.what, m.r, m.length, m.i.rex_prefix.nbytes, m.i.vex_prefix.nbytes, m.i.modrm.nbytes, imm, f.length,
               f.rex, f.vex, f.modrm, f.imm);
      rep.faults["APX fixture"].add(hex(s.b, s.n) + "  " + t, 50);
    } else {
      rep.agree++;
    }
  }
}

// --- the run ------------------------------------------------------------------------

int finish(const report &rep) {
  if (rep.assembler_only)
    printf("(%ld assembler-made instructions are unknown to both oracles: their lengths are the assembler's)\n",
           rep.assembler_only);
  printf("%ld samples: %ld agree, %ld rejected by all, %ld in divergence classes, %ld faults\n", rep.samples, rep.agree,
         rep.all_reject, [&] {
           long n = 0;
           for (auto &[k, t] : rep.classes) n += t.count;
           return n;
         }(),
         rep.fault_count());
  for (const auto &[name, t] : rep.classes) {
    printf("  class %-36s %9ld\n", name.c_str(), t.count);
    for (const auto &e : t.examples) printf("      e.g. %s\n", e.c_str());
  }
  for (const auto &[name, t] : rep.faults) {
    printf("  FAULT %-36s %9ld\n", name.c_str(), t.count);
    for (const auto &e : t.examples) printf("      %s\n", e.c_str());
  }
  return rep.fault_count() ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  bool full = argc > 1 && std::strcmp(argv[1], "--full") == 0;
  if (!full && !(argc > 1 && std::strcmp(argv[1], "--subset") == 0)) {
    fprintf(stderr, "usage: insn_difftest --subset | --full [--list hexfile] [--list32 hexfile] [binary...]\n");
    return 2;
  }
  std::vector<std::string> lists, lists32, binaries;
  for (int k = 2; k < argc; k++) {
    if (std::strcmp(argv[k], "--list") == 0 && k + 1 < argc)
      lists.push_back(argv[++k]);
    else if (std::strcmp(argv[k], "--list32") == 0 && k + 1 < argc)
      lists32.push_back(argv[++k]);
    else
      binaries.push_back(argv[k]);
  }
  difftest::oracles o;
  report rep;
  std::mt19937_64 rng(0x0e7e'c0de'2026);
  printf("(a) enumeration\n");
  enumerate(o, rep, rng, full ? 1 : 17);
  printf("(b) random strings\n");
  random_strings(o, rep, rng, full ? 4'000'000 : 200'000);
  printf("(c) binaries and assembler-made lists\n");
  for (const auto &b : binaries) binary_stream(o, rep, b, 0);
  if (!full) binary_stream(o, rep, "/proc/self/exe", 256 * 1024);
  for (const auto &l : lists) assembler_list(o, rep, l, true);
  for (const auto &l : lists32) assembler_list(o, rep, l, false);
  printf("(d) REX2 and EVEX map 4 fixtures\n");
  apx(rep);
  return finish(rep);
}
