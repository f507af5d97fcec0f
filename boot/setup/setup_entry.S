// The real-mode entry behind the boot-protocol header. The real-mode setup
// is not built yet: a loader that starts the image in real mode stops here,
// with interrupts off, and nothing claims that road works.
#include "orvex/entry_asm_offsets.h"

	.code16
	.section .text, "ax", @progbits
	// Everything before the setup code is the headers the image builder writes.
	.org	SETUP_CODE_OFFSET
	.globl setup_entry
setup_entry:
	cli
1:	hlt
	jmp	1b

	.section .note.GNU-stack, "", @progbits
