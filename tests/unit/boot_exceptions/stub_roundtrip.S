// Delivers a fake exception to a boot entry stub in user mode: builds the
// frame the processor would push (an IRETQ to the same privilege level works
// at CPL 3), loads the fifteen general registers from a block, enters the
// stub, and stores the registers the stub returned with back into the block.
//
// void stub_roundtrip(void (*stub)(void) /* RDI */, u64 *regs /* RSI: 15
//                     values in pt_regs order, r15 first */, u64 error_code
//                     /* RDX */, u64 push_error_code /* RCX */)
#include "boot/decompressor/exceptions/pt_regs.h"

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
  movq 0x00(%rsi), %r15
  movq 0x08(%rsi), %r14
  movq 0x10(%rsi), %r13
  movq 0x18(%rsi), %r12
  movq 0x20(%rsi), %rbp
  movq 0x28(%rsi), %rbx
  movq 0x30(%rsi), %r11
  movq 0x38(%rsi), %r10
  movq 0x40(%rsi), %r9
  movq 0x48(%rsi), %r8
  movq 0x50(%rsi), %rax
  movq 0x58(%rsi), %rcx
  movq 0x60(%rsi), %rdx
  movq 0x70(%rsi), %rdi
  movq 0x68(%rsi), %rsi
  ret
stub_roundtrip_return:
  xchgq %rdi, (%rsp)  // RDI = the block; the returned RDI waits on the stack
  movq %r15, 0x00(%rdi)
  movq %r14, 0x08(%rdi)
  movq %r13, 0x10(%rdi)
  movq %r12, 0x18(%rdi)
  movq %rbp, 0x20(%rdi)
  movq %rbx, 0x28(%rdi)
  movq %r11, 0x30(%rdi)
  movq %r10, 0x38(%rdi)
  movq %r9, 0x40(%rdi)
  movq %r8, 0x48(%rdi)
  movq %rax, 0x50(%rdi)
  movq %rcx, 0x58(%rdi)
  movq %rdx, 0x60(%rdi)
  movq %rsi, 0x68(%rdi)
  popq %rax
  movq %rax, 0x70(%rdi)
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbp
  popq %rbx
  ret
  .size stub_roundtrip, . - stub_roundtrip

  .section .note.GNU-stack, "", @progbits
