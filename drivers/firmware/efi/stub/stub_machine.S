// The stub's machine seam (stub_machine.h).

	.section .text, "ax", @progbits
	.code64

// efi_stub_call_trampoline: RDI = code, RSI = top table. A tail call: the
// trampoline takes RDI = top table and returns to our caller.
	.globl efi_stub_call_trampoline
	.hidden efi_stub_call_trampoline
	.type efi_stub_call_trampoline, @function
efi_stub_call_trampoline:
	movq	%rdi, %rax
	movq	%rsi, %rdi
	jmp	*%rax
	.size efi_stub_call_trampoline, . - efi_stub_call_trampoline

// efi_stub_enter_kernel: RDI = target, RSI = boot_params (kept for the
// kernel proper). Never returns.
	.globl efi_stub_enter_kernel
	.hidden efi_stub_enter_kernel
	.type efi_stub_enter_kernel, @function
efi_stub_enter_kernel:
	cli
	cld
	jmp	*%rdi
	.size efi_stub_enter_kernel, . - efi_stub_enter_kernel

	.section .note.GNU-stack, "", @progbits
