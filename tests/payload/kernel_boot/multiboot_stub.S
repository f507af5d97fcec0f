// A stand-in for the boot image, enough to enter the kernel proper: QEMU
// loads it as a multiboot kernel, it identity-maps the low 4 GiB (with
// 5-level paging when the handoff record asks), enters 64-bit mode and jumps
// to the entry address in the handoff record with RSI = boot_params.
//
// Handoff record at HANDOFF (filled by the test through QEMU's loader):
//   +0 u64 entry address, +8 u64 boot_params address, +16 u32 1 for 5 levels
#include "orvex/x86_facts_asm.h"

#define HANDOFF 0x280000
#define TABLES 0x300000		/* PML4, PDPT, 4 PDs, PML5 */
#define PAGE_PRESENT_WRITE (PTE_PRESENT | PTE_WRITABLE)
#define PAGE_LARGE (PTE_PRESENT | PTE_WRITABLE | PTE_PAGE_SIZE)
#define STUB_CS64 8		/* slot 1 of the stub's own two-slot table */

	.text
	.code32
	.align 4
	.long	0x1BADB002		// multiboot magic, no flags, checksum
	.long	0
	.long	-0x1BADB002

	.globl _start
_start:
	cli
	movl	$0x200000, %esp
	movl	$TABLES, %edi
	xorl	%eax, %eax
	movl	$(7 * 1024), %ecx
	rep stosl
	movl	$(TABLES + 0x1000 + PAGE_PRESENT_WRITE), TABLES
	movl	$(TABLES + 0x2000 + PAGE_PRESENT_WRITE), TABLES + 0x1000
	movl	$(TABLES + 0x3000 + PAGE_PRESENT_WRITE), TABLES + 0x1008
	movl	$(TABLES + 0x4000 + PAGE_PRESENT_WRITE), TABLES + 0x1010
	movl	$(TABLES + 0x5000 + PAGE_PRESENT_WRITE), TABLES + 0x1018
	movl	$(TABLES + 0x2000), %edi
	movl	$PAGE_LARGE, %eax
	xorl	%edx, %edx
	movl	$2048, %ecx
1:	movl	%eax, (%edi)
	movl	%edx, 4(%edi)
	addl	$PMD_SIZE, %eax
	adcl	$0, %edx
	addl	$8, %edi
	loop	1b

	movl	$TABLES, %eax
	movl	$X86_CR4_PAE, %ebx
	cmpl	$1, HANDOFF + 16
	jne	2f
	movl	$(TABLES + PAGE_PRESENT_WRITE), TABLES + 0x6000
	movl	$(TABLES + 0x6000), %eax
	orl	$X86_CR4_LA57, %ebx
2:	movl	%eax, %cr3
	movl	%cr4, %eax
	orl	%ebx, %eax
	movl	%eax, %cr4
	movl	$X86_MSR_EFER, %ecx
	rdmsr
	orl	$X86_EFER_LME, %eax
	wrmsr
	movl	%cr0, %eax
	orl	$(X86_CR0_PG | X86_CR0_PE), %eax
	movl	%eax, %cr0
	lgdt	gdt_pointer
	ljmp	$STUB_CS64, $long_mode

	.code64
long_mode:
	// Through a register: a bare address would be read relative to RIP here.
	movl	$HANDOFF, %ebp
	movq	8(%rbp), %rsi
	movq	(%rbp), %rax
	jmp	*%rax

	.data
	.align 8
gdt:
	.quad	0
	.quad	GDT_CODE64		// STUB_CS64
gdt_pointer:
	.word	15
	.long	gdt

	.section .note.GNU-stack, "", @progbits
