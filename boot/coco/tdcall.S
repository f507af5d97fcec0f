// The TDCALL routines of tdx.h. TDCALL is encoded by hand for assemblers
// that do not know it.
#include "orvex/tdx_asm_offsets.h"

#define TDCALL .byte 0x66, 0x0f, 0x01, 0xcc

// RCX, RDX and R8-R11 from the record at RSI: the registers every leaf reads.
.macro load_module_args
	movq	TDX_ARGS_rcx(%rsi), %rcx
	movq	TDX_ARGS_rdx(%rsi), %rdx
	movq	TDX_ARGS_r8(%rsi), %r8
	movq	TDX_ARGS_r9(%rsi), %r9
	movq	TDX_ARGS_r10(%rsi), %r10
	movq	TDX_ARGS_r11(%rsi), %r11
.endm

	.section .text, "ax", @progbits
	.code64

// tdx_module_call: RDI = leaf, RSI = args. Loads RCX, RDX, R8-R11 from the
// record, returns the module's RAX; RCX, RDX and R8-R11 are caller-saved, so
// whatever the module leaves there is the caller's to ignore.
	.globl tdx_module_call
	.hidden tdx_module_call
	.type tdx_module_call, @function
tdx_module_call:
	movq	%rdi, %rax
	load_module_args
	TDCALL
	ret
	.size tdx_module_call, . - tdx_module_call

// tdx_module_call_all_regs: RDI = leaf, RSI = args. Loads all thirteen
// registers, stores all thirteen back (RSI through the record's address kept
// on the stack), returns RAX. RBX and R12-R15 come back as the caller had
// them; RCX, RDX, R8-R11, RDI and RSI come back zero, so no value the module
// or the hypervisor chose stays in a register.
	.globl tdx_module_call_all_regs
	.hidden tdx_module_call_all_regs
	.type tdx_module_call_all_regs, @function
tdx_module_call_all_regs:
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	pushq	%rsi
	movq	%rdi, %rax
	load_module_args
	movq	TDX_ARGS_r12(%rsi), %r12
	movq	TDX_ARGS_r13(%rsi), %r13
	movq	TDX_ARGS_r14(%rsi), %r14
	movq	TDX_ARGS_r15(%rsi), %r15
	movq	TDX_ARGS_rbx(%rsi), %rbx
	movq	TDX_ARGS_rdi(%rsi), %rdi
	movq	TDX_ARGS_rsi(%rsi), %rsi
	TDCALL
	pushq	%rsi
	movq	8(%rsp), %rsi
	movq	%rcx, TDX_ARGS_rcx(%rsi)
	movq	%rdx, TDX_ARGS_rdx(%rsi)
	movq	%r8, TDX_ARGS_r8(%rsi)
	movq	%r9, TDX_ARGS_r9(%rsi)
	movq	%r10, TDX_ARGS_r10(%rsi)
	movq	%r11, TDX_ARGS_r11(%rsi)
	movq	%r12, TDX_ARGS_r12(%rsi)
	movq	%r13, TDX_ARGS_r13(%rsi)
	movq	%r14, TDX_ARGS_r14(%rsi)
	movq	%r15, TDX_ARGS_r15(%rsi)
	movq	%rbx, TDX_ARGS_rbx(%rsi)
	movq	%rdi, TDX_ARGS_rdi(%rsi)
	popq	%rcx
	movq	%rcx, TDX_ARGS_rsi(%rsi)
	addq	$8, %rsp
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%edi, %edi
	xorl	%esi, %esi
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	ret
	.size tdx_module_call_all_regs, . - tdx_module_call_all_regs

	.section .note.GNU-stack, "", @progbits
