// The stub's machine seam (stub_machine.h).

	.section .text, "ax", @progbits
	.code64

// efi_stub_disable_interrupts: no arguments, no result.
	.globl efi_stub_disable_interrupts
	.hidden efi_stub_disable_interrupts
	.type efi_stub_disable_interrupts, @function
efi_stub_disable_interrupts:
	cli
	cld
	ret
	.size efi_stub_disable_interrupts, . - efi_stub_disable_interrupts

// efi_stub_load_gdt: RDI = table, SI = limit. The descriptor is built on the
// stack (limit, then the 64-bit base).
	.globl efi_stub_load_gdt
	.hidden efi_stub_load_gdt
	.type efi_stub_load_gdt, @function
efi_stub_load_gdt:
	subq	$16, %rsp
	movw	%si, (%rsp)
	movq	%rdi, 2(%rsp)
	lgdt	(%rsp)
	addq	$16, %rsp
	ret
	.size efi_stub_load_gdt, . - efi_stub_load_gdt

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
