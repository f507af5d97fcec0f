// The image's one halt routine, for both roads and for 32-bit as well as
// 64-bit callers: its bytes decode the same in either mode.
	.section .text, "ax", @progbits

// boot_halt_forever_cli: clears the interrupt flag, then halts for ever.
// boot_halt_forever: HLT in an endless loop, the interrupt flag left as it
// is. Neither takes arguments or returns.
	.globl boot_halt_forever_cli
	.hidden boot_halt_forever_cli
	.type boot_halt_forever_cli, @function
	.globl boot_halt_forever
	.hidden boot_halt_forever
	.type boot_halt_forever, @function
boot_halt_forever_cli:
	cli
boot_halt_forever:
	hlt
	jmp	boot_halt_forever
	.size boot_halt_forever, . - boot_halt_forever
	.size boot_halt_forever_cli, . - boot_halt_forever_cli

	.section .note.GNU-stack, "", @progbits
