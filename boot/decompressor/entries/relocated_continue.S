// The copied image's continuation and the processor check.
// They open the code after the payload: the copy's code lies above
// everything the inflater writes.
#include "orvex/entry_asm_offsets.h"
#include "orvex/x86_facts_asm.h"

	.section .text.relocated, "ax", @progbits

// relocated_continue: reached only by boot_entry64's jump, in the copy, with
// RBP = output, RBX = copy address, R15 = boot_params, RSP = the copy's stack
// top, GDT = the copy's boot_gdt. Jumps to the kernel proper with
// RSI = boot_params (RBP, RBX and R15 kept).
	.code64
	.globl relocated_continue
	.hidden relocated_continue
	.type relocated_continue, @function
relocated_continue:
	// The copy's zeroed data, its own stack included: nothing is on it yet.
	leaq	_bss(%rip), %rdi
	leaq	_ebss(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq

	call	idt_load_stage2
	movq	%r15, %rdi
	call	init_identity_maps
	movq	%r15, %rdi
	movq	%rbp, %rsi
	call	boot_unpack_main
	movq	%r15, %rsi
	jmp	*%rax
	.size relocated_continue, . - relocated_continue

// cpu_longmode_gate: 32-bit protected mode with a usable stack.
// Out: EAX = 0 when the processor can run the image, 1 when it cannot.
// Clobbers ECX and EDX; the flags register is saved, cleared and restored.
	.code32
	.globl cpu_longmode_gate
	.hidden cpu_longmode_gate
	.type cpu_longmode_gate, @function
cpu_longmode_gate:
	pushfl
	pushl	%ebx
	pushl	$0
	popfl

	xorl	%eax, %eax
	cpuid
	cmpl	$1, %eax
	jb	.Lgate_fail

	// Intel processors from family 6 model 0xd on can have execute-disable
	// switched off in IA32_MISC_ENABLE; the page tables need it on.
	cmpl	$CPUID_INTEL_EBX, %ebx
	jne	.Lgate_features
	cmpl	$CPUID_INTEL_EDX, %edx
	jne	.Lgate_features
	cmpl	$CPUID_INTEL_ECX, %ecx
	jne	.Lgate_features
	movl	$1, %eax
	cpuid
	movl	%eax, %ecx
	andl	$CPUID_1_EAX_FAMILY_MASK, %ecx
	shrl	$8, %ecx				// ECX = family
	andl	$CPUID_1_EAX_MODEL_MASK, %eax
	shrl	$4, %eax				// EAX = model
	cmpl	$INTEL_XD_FAMILY, %ecx
	ja	1f
	jb	.Lgate_features
	cmpl	$INTEL_XD_MODEL, %eax
	jb	.Lgate_features
1:	movl	$X86_MSR_MISC_ENABLE, %ecx
	rdmsr
	btrl	$X86_MISC_ENABLE_XD_DISABLE_HIGH_BIT, %edx
	jnc	.Lgate_features
	wrmsr

.Lgate_features:
	movl	$1, %eax
	cpuid
	andl	$LONGMODE_REQUIRED_LEAF1_EDX, %edx
	cmpl	$LONGMODE_REQUIRED_LEAF1_EDX, %edx
	jne	.Lgate_fail
	movl	$CPUID_LEAF_EXT_MAX, %eax
	cpuid
	cmpl	$CPUID_LEAF_EXT_FEATURES, %eax
	jb	.Lgate_fail
	movl	$CPUID_LEAF_EXT_FEATURES, %eax
	cpuid
	btl	$CPUID_EXT1_EDX_LONG_MODE_BIT, %edx
	jnc	.Lgate_fail
	xorl	%eax, %eax
	jmp	.Lgate_out
.Lgate_fail:
	movl	$1, %eax
.Lgate_out:
	popl	%ebx
	popfl
	ret
	.size cpu_longmode_gate, . - cpu_longmode_gate

	.section .note.GNU-stack, "", @progbits
