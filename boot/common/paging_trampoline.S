// The paging-depth trampoline, copied to low memory and called there as
// void (u64 top_table /* RDI, below 4 GiB */). Returns in 64-bit mode with
// CR3 = top_table and CR4.LA57 flipped; RBX, RBP, R12-R15 and RSP survive,
// every other register is undefined. Needs the boot GDT's selectors.
#include "boot/common/paging_trampoline.h"
#include "orvex/x86_facts_asm.h"

// Checks that a label sits at the offset the copy and its patch rely on.
.macro at_offset label, offset
  .if (\label - paging_mode_trampoline) - (\offset)
  .error "paging trampoline layout moved"
  .endif
.endm

  .section .rodata.paging_trampoline, "a"
  .balign 16
  .globl paging_mode_trampoline
  .hidden paging_mode_trampoline
  .type paging_mode_trampoline, @object
paging_mode_trampoline:
  .code64
  push %r15
  push %r14
  push %r13
  push %r12
  push %rbp
  push %rbx
  // Compatibility mode keeps only ESP: the upper half waits in EBX.
  mov %rsp, %rbx
  shr $32, %rbx
  push $GDT_SELECTOR_CODE32
  lea trampoline_32(%rip), %rax
  push %rax
  lretq

trampoline_return64:
  shl $32, %rbx
  or %rbx, %rsp
  pop %rbx
  pop %rbp
  pop %r12
  pop %r13
  pop %r14
  pop %r15
  ret

  .code32
trampoline_32:
  // Paging off leaves long mode; the new depth takes effect when it comes back on.
  mov %cr0, %eax
  btrl $X86_CR0_PG_BIT, %eax
  mov %eax, %cr0
  mov %edi, %cr3
  mov $X86_MSR_EFER, %ecx
  rdmsr
  btsl $X86_EFER_LME_BIT, %eax
  // jc over the write, encoded by hand: a relaxable jump would leave the
  // layout checks below without constant offsets.
  .byte 0x72, 1f - 0f
0:
  wrmsr
1:
  mov %cr4, %eax
  btcl $X86_CR4_LA57_BIT, %eax
  mov %eax, %cr4
  mov %cr0, %eax
  btsl $X86_CR0_PG_BIT, %eax
  mov %eax, %cr0
  // No stack in here: an absolute far jump, its target patched by the copier.
trampoline_jump:
  .byte 0xEA
trampoline_jump_target:
  .long trampoline_return64 - paging_mode_trampoline
  .word GDT_SELECTOR_CODE64
trampoline_jump_offset:
  .word trampoline_jump_target - paging_mode_trampoline
  .code64
  .fill PAGING_TRAMPOLINE_SIZE - (. - paging_mode_trampoline), 1, 0
paging_mode_trampoline_end:
  .size paging_mode_trampoline, paging_mode_trampoline_end - paging_mode_trampoline

  at_offset trampoline_return64, 0x1D
  at_offset trampoline_32, 0x2F
  at_offset trampoline_jump, 0x5F
  at_offset trampoline_jump_offset, PAGING_TRAMPOLINE_JUMP_OFFSET_FIELD
  at_offset paging_mode_trampoline_end, PAGING_TRAMPOLINE_SIZE

  .section .note.GNU-stack, "", @progbits
