// efi_call_32bit_firmware: one call into 32-bit UEFI firmware from the stub's
// 64-bit code. It leaves long mode for the call (32-bit protected mode, no
// paging, the firmware's GDT, IDT and segments) and comes back to the image's
// own tables with interrupts disabled.
// In (System V): EDI = function, ESI EDX ECX R8D R9D = slots 1 to 5, the low
// halves of the first three stack arguments = slots 6 to 8. The stack and the
// code must lie below 4 GiB, as everything does on 32-bit firmware.
// Out: EAX = the function's 32-bit result, zero-extended (the caller widens a
// status). Every register the 64-bit convention keeps is kept: a trip through
// 32-bit mode leaves the high halves and R8 to R15 undefined.
#include "orvex/efi_asm_offsets.h"
#include "orvex/x86_facts_asm.h"
#include "boot/common/efer_lme_macro.h"

	.section .text, "ax", @progbits
	.code64
	.globl efi_call_32bit_firmware
	.hidden efi_call_32bit_firmware
	.type efi_call_32bit_firmware, @function
efi_call_32bit_firmware:
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	movl	%ds, %eax
	pushq	%rax
	movl	%es, %eax
	pushq	%rax
	movl	%ss, %eax
	pushq	%rax
	// 9 pushes and the return address: the stack arguments start at +80.
	subq	$64, %rsp
	movl	%esi, 0(%rsp)
	movl	%edx, 4(%rsp)
	movl	%ecx, 8(%rsp)
	movl	%r8d, 12(%rsp)
	movl	%r9d, 16(%rsp)
	movl	(64 + 80)(%rsp), %eax
	movl	%eax, 20(%rsp)
	movl	(64 + 88)(%rsp), %eax
	movl	%eax, 24(%rsp)
	movl	(64 + 96)(%rsp), %eax
	movl	%eax, 28(%rsp)
	sgdt	32(%rsp)
	sidt	48(%rsp)
	// EBX and EBP survive the firmware call (the 32-bit convention keeps them).
	leaq	32(%rsp), %rbx
	leaq	3f(%rip), %rbp

	leaq	efi_mixed_save_area(%rip), %rax
	lidt	MIX_firmware_idtr(%rax)
	lgdt	MIX_firmware_gdtr(%rax)
	movzwl	MIX_firmware_ds(%rax), %edx
	movzwl	MIX_firmware_cs(%rax), %ecx
	pushq	%rcx
	leaq	1f(%rip), %rcx
	pushq	%rcx
	lretq

	// Compatibility mode on the firmware's code segment.
	.code32
1:	movl	%edx, %ds
	movl	%edx, %es
	movl	%edx, %fs
	movl	%edx, %gs
	movl	%edx, %ss
	movl	%cr3, %eax
	movl	%eax, %cr3
	movl	%cr0, %eax
	andl	$(~X86_CR0_PG & 0xffffffff), %eax
	movl	%eax, %cr0			// long mode is off from here
	efer_lme btrl

	call	*%edi
	movl	%eax, 0(%esp)			// slot 1 is ours again after the call

	cli
	lidt	16(%ebx)
	lgdt	(%ebx)
	movl	%cr4, %eax
	orl	$X86_CR4_PAE, %eax
	movl	%eax, %cr4
	movl	%cr3, %eax
	movl	%eax, %cr3
	efer_lme btsl
	xorl	%eax, %eax
	lldt	%ax
	pushl	$GDT_SELECTOR_CODE64
	pushl	%ebp
	movl	%cr0, %eax
	orl	$X86_CR0_PG, %eax
	movl	%eax, %cr0			// long mode is active again
	lret

	.code64
3:	movl	%esp, %esp			// zero-extended: the high half is undefined
	movl	0(%rsp), %eax
	addq	$64, %rsp
	popq	%rcx
	movl	%ecx, %ss
	popq	%rcx
	movl	%ecx, %es
	popq	%rcx
	movl	%ecx, %ds
	xorl	%ecx, %ecx
	movl	%ecx, %fs
	movl	%ecx, %gs
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
	.size efi_call_32bit_firmware, . - efi_call_32bit_firmware

	.section .note.GNU-stack, "", @progbits
