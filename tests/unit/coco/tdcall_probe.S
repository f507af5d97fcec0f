// tdcall_probe: RDI = leaf, RSI = args, RDX = what (0: tdx_module_call, 1:
// tdx_module_call_all_regs), RCX = out (tdcall_probe_regs). Sets RBX and
// R12-R15 to a known pattern, calls the routine, stores every register it
// came back with and returns its RAX; the caller's callee-saved registers are
// restored.
#include "tests/unit/coco/tdcall_probe.h"

	.text
	.globl tdcall_probe
	.type tdcall_probe, @function
tdcall_probe:
	pushq	%rbp
	movq	%rsp, %rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	pushq	%rcx
	movabsq	$PROBE_PATTERN_RBX, %rbx
	movabsq	$PROBE_PATTERN_R12, %r12
	movabsq	$PROBE_PATTERN_R13, %r13
	movabsq	$PROBE_PATTERN_R14, %r14
	movabsq	$PROBE_PATTERN_R15, %r15
	testq	%rdx, %rdx
	jnz	1f
	call	tdx_module_call
	jmp	2f
1:	call	tdx_module_call_all_regs
2:	pushq	%rax
	movq	8(%rsp), %rax
	movq	%rcx, TDX_ARGS_rcx(%rax)
	movq	%rdx, TDX_ARGS_rdx(%rax)
	movq	%r8, TDX_ARGS_r8(%rax)
	movq	%r9, TDX_ARGS_r9(%rax)
	movq	%r10, TDX_ARGS_r10(%rax)
	movq	%r11, TDX_ARGS_r11(%rax)
	movq	%r12, TDX_ARGS_r12(%rax)
	movq	%r13, TDX_ARGS_r13(%rax)
	movq	%r14, TDX_ARGS_r14(%rax)
	movq	%r15, TDX_ARGS_r15(%rax)
	movq	%rbx, TDX_ARGS_rbx(%rax)
	movq	%rdi, TDX_ARGS_rdi(%rax)
	movq	%rsi, TDX_ARGS_rsi(%rax)
	popq	%rcx
	movq	%rcx, PROBE_rax(%rax)
	movq	%rcx, %rax
	addq	$8, %rsp
	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
	.size tdcall_probe, . - tdcall_probe

	.section .note.GNU-stack, "", @progbits
