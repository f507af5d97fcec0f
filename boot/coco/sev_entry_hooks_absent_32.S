// The 32-bit entry's guest-support hooks on a machine without SEV. Each keeps
// the register contract of the real routine so that it can replace these.
	.code32
	.section .text, "ax", @progbits

// sev_load_idt_32: no #VC can arise, so the loader's table stays.
// In: nothing. Clobbers EAX, ECX, EDX.
	.globl sev_load_idt_32
	.hidden sev_load_idt_32
	.type sev_load_idt_32, @function
sev_load_idt_32:
	ret
	.size sev_load_idt_32, . - sev_load_idt_32

// sev_cbit_position_32: memory is not encrypted.
// Out: EAX = 0. Clobbers ECX, EDX; preserves EBX.
	.globl sev_cbit_position_32
	.hidden sev_cbit_position_32
	.type sev_cbit_position_32, @function
sev_cbit_position_32:
	xorl	%eax, %eax
	ret
	.size sev_cbit_position_32, . - sev_cbit_position_32

// sev_check_cbit_32: with no encryption bit there is nothing to check.
// Clobbers EAX, ECX, EDX; preserves EBX, EBP.
	.globl sev_check_cbit_32
	.hidden sev_check_cbit_32
	.type sev_check_cbit_32, @function
sev_check_cbit_32:
	ret
	.size sev_check_cbit_32, . - sev_check_cbit_32

	.section .note.GNU-stack, "", @progbits
