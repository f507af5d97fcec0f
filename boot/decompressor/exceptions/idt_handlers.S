// Entry stubs of the boot exception table. Each builds a pt_regs frame on the
// interrupted stack (no stack switch), calls its handler as
// handler(pt_regs *frame /* RDI */, u64 error_code /* RSI */), restores the
// general registers from the frame (the handler may have changed them, ip
// included), drops the error code and returns with IRETQ.
#include "boot/decompressor/exceptions/pt_regs.h"

.macro boot_exception_stub name, handler, push_error_code
  .globl \name
  .hidden \name
  .type \name, @function
\name:
  .if \push_error_code
  pushq $0
  .endif
  pushq %rdi
  pushq %rsi
  pushq %rdx
  pushq %rcx
  pushq %rax
  pushq %r8
  pushq %r9
  pushq %r10
  pushq %r11
  pushq %rbx
  pushq %rbp
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, %rdi
  movq PT_REGS_ORIG_AX(%rsp), %rsi
  // The interrupted code may have been in a backward copy, and its stack
  // need not be aligned for a call.
  cld
  movq %rsp, %rbx
  andq $-16, %rsp
  call \handler
  movq %rbx, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbp
  popq %rbx
  popq %r11
  popq %r10
  popq %r9
  popq %r8
  popq %rax
  popq %rcx
  popq %rdx
  popq %rsi
  popq %rdi
  addq $8, %rsp
  iretq
  .size \name, . - \name
.endm

  .text
  .code64
boot_exception_stub pf_entry_stub, boot_page_fault_handler, 0
boot_exception_stub nmi_entry_stub, boot_nmi_handler, 1
boot_exception_stub vc_stage1_entry_stub, do_vc_no_ghcb, 0
boot_exception_stub vc_stage2_entry_stub, sev_boot_vc_handler, 0

  .section .note.GNU-stack, "", @progbits
