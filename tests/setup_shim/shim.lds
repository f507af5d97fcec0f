/* The setup shim: a 32-bit multiboot ELF at 8 MiB, clear of the real-mode
 * part below 1 MiB, the protected-mode part at 1 MiB and the kernel proper's
 * area from 16 MiB. */
OUTPUT_FORMAT("elf32-i386")
ENTRY(shim_start)
SECTIONS
{
	. = 0x800000;
	.text : { KEEP(*(.multiboot)) *(.text.entry) *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	.bss : { *(.bss .bss.*) *(COMMON) }
	/DISCARD/ : { *(.eh_frame) *(.note.*) *(.comment) }
}
