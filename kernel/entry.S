// The kernel proper's entry and exception stubs.
#include "kernel/entry_defs.h"
#include "orvex/x86_facts_asm.h"

	.section .head.text, "ax"
	.code64

// kernel_entry: RSI = boot_params (physical), 64-bit mode, paging on with at
// least the kernel proper, boot_params, the command line and the setup_data
// nodes identity-mapped. Everything up to the switch to the high half is
// addressed relative to RIP, so it runs at the physical load address.
	.globl kernel_entry
	.type kernel_entry, @function
kernel_entry:
	cld
	movq	%rsi, %r15
	leaq	boot_stack_top(%rip), %rsp

	// GS base: the per-processor segment where it was placed. Its bytes
	// 40-47 hold the stack canary that stack-protected code reads at %gs:40.
	leaq	__per_cpu_load(%rip), %rax
	movq	%rax, %rdx
	shrq	$32, %rdx
	movl	$X86_MSR_GS_BASE, %ecx
	wrmsr

	// Own GDT, data selectors, then CS through a far return
	leaq	kernel_gdt(%rip), %rax
	subq	$16, %rsp
	movw	$(kernel_gdt_end - kernel_gdt - 1), (%rsp)
	movq	%rax, DESC_PTR_ADDRESS(%rsp)
	lgdt	(%rsp)
	addq	$16, %rsp
	movl	$GDT_SELECTOR_DATA, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	leaq	1f(%rip), %rax
	pushq	$GDT_SELECTOR_CODE64
	pushq	%rax
	lretq
1:
	// Early set-up builds the page tables and returns the CR3 value:
	// (boot_params, placed text, relocated text, extent, early state)
	movq	%r15, %rdi
	leaq	_text(%rip), %rsi
	movq	kernel_text_virt(%rip), %rdx
	leaq	_end(%rip), %rcx
	subq	%rsi, %rcx
	leaq	kernel_early(%rip), %r8
	call	kernel_early_setup
	movq	%rax, %cr3

	// The jump target is a relocated word in the data: no absolute
	// reference may sit in the early text.
	movq	kernel_high_entry_ref(%rip), %rax
	jmp	*%rax
	.size kernel_entry, . - kernel_entry

	.text
// kernel_high_entry: running at the relocated virtual address; R15 =
// boot_params. Never returns.
kernel_high_entry:
	movabsq	$boot_stack_top, %rsp
	movq	%r15, %rdi
	call	kernel_main
	jmp	kernel_halt_forever

// kernel_halt_forever: the kernel proper's one halt routine. Interrupts off,
// HLT for ever; no arguments, never returns.
	.globl kernel_halt_forever
	.type kernel_halt_forever, @function
kernel_halt_forever:
	cli
1:	hlt
	jmp	1b
	.size kernel_halt_forever, . - kernel_halt_forever

// Exception stubs: each leaves (vector, error code) on the interrupted stack
// and hands vector, error code and RIP to kernel_exception, which never
// returns.
.macro exception_stub vector, has_error
exception_stub_\vector:
	.if \has_error == 0
	pushq	$0
	.endif
	pushq	$\vector
	jmp	exception_common
.endm

exception_common:
	popq	%rdi
	popq	%rsi
	movq	(%rsp), %rdx
	andq	$-16, %rsp
	call	kernel_exception
	jmp	kernel_halt_forever

	exception_stub 0, 0
	exception_stub 1, 0
	exception_stub 2, 0
	exception_stub 3, 0
	exception_stub 4, 0
	exception_stub 5, 0
	exception_stub 6, 0
	exception_stub 7, 0
	exception_stub 8, 1
	exception_stub 9, 0
	exception_stub 10, 1
	exception_stub 11, 1
	exception_stub 12, 1
	exception_stub 13, 1
	exception_stub 14, 1
	exception_stub 15, 0
	exception_stub 16, 0
	exception_stub 17, 1
	exception_stub 18, 0
	exception_stub 19, 0
	exception_stub 20, 0
	exception_stub 21, 1
	exception_stub 22, 0
	exception_stub 23, 0
	exception_stub 24, 0
	exception_stub 25, 0
	exception_stub 26, 0
	exception_stub 27, 0
	exception_stub 28, 0
	exception_stub 29, 1
	exception_stub 30, 1
	exception_stub 31, 0

	.data
	.balign 8
	.globl exception_stub_table
exception_stub_table:
	.irp vector, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31
	.quad	exception_stub_\vector
	.endr

// The relocated address of the text: tells the early set-up where the
// high half goes.
	.globl kernel_text_virt
kernel_text_virt:
	.quad	_text

kernel_high_entry_ref:
	.quad	kernel_high_entry

	.balign 16
kernel_gdt:
	.quad	0
	.quad	GDT_CODE32	// GDT_SELECTOR_CODE32, unused
	.quad	GDT_CODE64	// GDT_SELECTOR_CODE64
	.quad	GDT_DATA	// GDT_SELECTOR_DATA
kernel_gdt_end:

	.section .zerodata, "aw"
	.balign 16
boot_stack:
	.skip	KERNEL_BOOT_STACK_SIZE
boot_stack_top:

	.section .note.GNU-stack, "", @progbits
