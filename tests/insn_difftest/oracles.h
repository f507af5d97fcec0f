#pragma once
// Independent decoders that the differential test compares the decoder with:
// Capstone (lengths and field offsets) and LLVM's disassembler (lengths).
#include <cstddef>
#include <cstdint>

namespace difftest {

struct capstone_view {
  int length;  // 0: rejected
  int modrm_offset, disp_offset, disp_size, imm_offset, imm_size;
};

class oracles {
 public:
  oracles();
  ~oracles();
  oracles(const oracles &) = delete;
  oracles &operator=(const oracles &) = delete;

  capstone_view capstone(const uint8_t *code, size_t n, bool x86_64);
  int llvm(const uint8_t *code, size_t n, bool x86_64);  // 0: rejected

 private:
  size_t cs32_ = 0, cs64_ = 0;
  void *llvm32_ = nullptr, *llvm64_ = nullptr;
  void *cs_insn_ = nullptr;
};

}  // namespace difftest
