// Delivers a fake exception to a boot entry stub in user mode: builds the
// frame the processor would push (an IRETQ to the same privilege level works
// at CPL 3), loads the fifteen general registers from a block, enters the
// stub, and stores the registers the stub returned with back into the block.
//
// void stub_roundtrip(void (*stub)(void) /* RDI */, u64 *regs /* RSI: 15
//                     values in pt_regs order, at their pt_regs offsets */, u64 error_code
//                     /* RDX */, u64 push_error_code /* RCX */)
#include "orvex/stub_roundtrip_offsets.h"

  .text
  .globl stub_roundtrip
  .globl stub_roundtrip_return
  .type stub_roundtrip, @function
stub_roundtrip:
  pushq %rbx
  pushq %rbp
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  pushq %rsi
  // The processor's part: SS, RSP, RFLAGS, CS, RIP on a 16-byte aligned stack.
  movq %rsp, %rax
  andq $-16, %rsp
  movq %ss, %r8
  pushq %r8
  pushq %rax
  pushfq
  movq %cs, %r8
  pushq %r8
  leaq stub_roundtrip_return(%rip), %r8
  pushq %r8
  testq %rcx, %rcx
  jz 1f
  pushq %rdx
1:
  pushq %rdi  // entered by the RET below, with every register loaded
  movq PT_R15(%rsi), %r15
  movq PT_R14(%rsi), %r14
  movq PT_R13(%rsi), %r13
  movq PT_R12(%rsi), %r12
  movq PT_BP(%rsi), %rbp
  movq PT_BX(%rsi), %rbx
  movq PT_R11(%rsi), %r11
  movq PT_R10(%rsi), %r10
  movq PT_R9(%rsi), %r9
  movq PT_R8(%rsi), %r8
  movq PT_AX(%rsi), %rax
  movq PT_CX(%rsi), %rcx
  movq PT_DX(%rsi), %rdx
  movq PT_DI(%rsi), %rdi
  movq PT_SI(%rsi), %rsi
  ret
stub_roundtrip_return:
  xchgq %rdi, (%rsp)  // RDI = the block; the returned RDI waits on the stack
  movq %r15, PT_R15(%rdi)
  movq %r14, PT_R14(%rdi)
  movq %r13, PT_R13(%rdi)
  movq %r12, PT_R12(%rdi)
  movq %rbp, PT_BP(%rdi)
  movq %rbx, PT_BX(%rdi)
  movq %r11, PT_R11(%rdi)
  movq %r10, PT_R10(%rdi)
  movq %r9, PT_R9(%rdi)
  movq %r8, PT_R8(%rdi)
  movq %rax, PT_AX(%rdi)
  movq %rcx, PT_CX(%rdi)
  movq %rdx, PT_DX(%rdi)
  movq %rsi, PT_SI(%rdi)
  popq %rax
  movq %rax, PT_DI(%rdi)
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbp
  popq %rbx
  ret
  .size stub_roundtrip, . - stub_roundtrip

  .section .note.GNU-stack, "", @progbits
