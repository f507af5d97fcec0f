/*
 * Decodes one x86 instruction per call with Capstone or LLVM, for comparison with another decoder.
 * The constructor opens a 32-bit and a 64-bit handle in each library, and every query picks one by
 * its flag. Capstone queries share one instruction buffer, so calls on the same object must not
 * overlap.
 */
#include "tests/insn_difftest/oracles.h"

#include <capstone/capstone.h>
#include <llvm-c/Disassembler.h>
#include <llvm-c/Target.h>

#include <cstdio>
#include <cstdlib>

namespace difftest {

oracles::oracles() {
  if (cs_open(CS_ARCH_X86, CS_MODE_32, &cs32_) != CS_ERR_OK || cs_open(CS_ARCH_X86, CS_MODE_64, &cs64_) != CS_ERR_OK) {
    fprintf(stderr, "difftest: cs_open failed\n");
    abort();
  }
  // Must come before cs_malloc, which allocates the detail record read by capstone() only when
  // this option is on.
  cs_option(cs32_, CS_OPT_DETAIL, CS_OPT_ON);
  cs_option(cs64_, CS_OPT_DETAIL, CS_OPT_ON);
  cs_insn_ = cs_malloc(cs64_);
  // LLVMCreateDisasm returns null for a target that is not registered yet.
  LLVMInitializeAllTargetInfos();
  LLVMInitializeAllTargetMCs();
  LLVMInitializeAllDisassemblers();
  llvm32_ = LLVMCreateDisasm("i386-unknown-unknown", nullptr, 0, nullptr, nullptr);
  llvm64_ = LLVMCreateDisasm("x86_64-unknown-unknown", nullptr, 0, nullptr, nullptr);
  if (!llvm32_ || !llvm64_) {
    fprintf(stderr, "difftest: LLVMCreateDisasm failed\n");
    abort();
  }
}

oracles::~oracles() {
  cs_free(static_cast<cs_insn *>(cs_insn_), 1);
  cs_close(&cs32_);
  cs_close(&cs64_);
  LLVMDisasmDispose(llvm32_);
  LLVMDisasmDispose(llvm64_);
}

capstone_view oracles::capstone(const uint8_t *code, size_t n, bool x86_64) {
  capstone_view v{};
  auto *insn = static_cast<cs_insn *>(cs_insn_);
  const uint8_t *p = code;
  size_t size = n;
  uint64_t address = 0x1000;
  // Failure leaves every field zero. In either mode, B8 01 00 00 00 gives length 5, imm_offset 1,
  // imm_size 4.
  if (!cs_disasm_iter(x86_64 ? cs64_ : cs32_, &p, &size, &address, insn)) return v;
  const cs_x86_encoding &e = insn->detail->x86.encoding;
  v.length = insn->size;
  v.modrm_offset = e.modrm_offset;
  v.disp_offset = e.disp_offset;
  v.disp_size = e.disp_size;
  v.imm_offset = e.imm_offset;
  v.imm_size = e.imm_size;
  return v;
}

int oracles::llvm(const uint8_t *code, size_t n, bool x86_64) {
  char text[256];
  // The printed text is discarded; only the byte count matters.
  return static_cast<int>(LLVMDisasmInstruction(x86_64 ? llvm64_ : llvm32_, const_cast<uint8_t *>(code), n, 0x1000,
                                                text, sizeof text));
}

}  // namespace difftest
