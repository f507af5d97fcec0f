// The boot GDT and the boot stack.
#include "orvex/entry_asm_offsets.h"
#include "orvex/x86_facts_asm.h"

// boot_gdt: the 64-bit descriptor-table pointer (its base is stored at run
// time), then the table. Initialised data, so that it travels with the copy;
// placed first in the image's data.
	.section .data.boot_gdt, "aw", @progbits
	.balign 16
	.globl boot_gdt
	.hidden boot_gdt
	.type boot_gdt, @object
boot_gdt:
	.word	GDT_LIMIT
	.quad	0
	.org	boot_gdt + GDT_TABLE_OFFSET
	// Slot 0, the null descriptor, holds the 32-bit pointer to the table.
	.word	GDT_LIMIT
	.long	0
	.word	0
	.quad	GDT_CODE32
	.quad	GDT_CODE64
	.quad	GDT_DATA
	.quad	GDT_TSS_LOW
	.quad	0
	.size boot_gdt, . - boot_gdt

// The 16 KiB boot stack opens the zeroed data; the entries point RSP at its
// top in the copy before they call anything that keeps state.
	.section .bss.boot_stack, "aw", @nobits
	.balign 16
	.globl boot_stack
	.hidden boot_stack
boot_stack:
	.skip	BOOT_STACK_SIZE
	.globl boot_stack_end
	.hidden boot_stack_end
boot_stack_end:

	.section .note.GNU-stack, "", @progbits
