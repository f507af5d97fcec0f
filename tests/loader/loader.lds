/* The test loader: a 32-bit multiboot ELF at 2 MiB, clear of the addresses
 * the scenarios load the image at and below the image's output area. */
OUTPUT_FORMAT("elf32-i386")
ENTRY(loader_start)
SECTIONS
{
	. = 0x200000;
	.text : { KEEP(*(.multiboot)) *(.text.entry) *(.text .text.*) }
	.rodata : { *(.rodata .rodata.*) }
	.data : { *(.data .data.*) }
	.bss : { loader_bss = .; *(.bss .bss.*) *(COMMON) loader_bss_end = .; }
	/DISCARD/ : { *(.eh_frame) *(.note.*) *(.comment) }
}
