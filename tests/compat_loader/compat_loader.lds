/* The compat loader as a PE32 EFI application: GNU ld's PE emulation links
 * the 32-bit objects; the firmware may load it anywhere (ld lists every
 * absolute address in .reloc). */
SECTIONS
{
	. = SIZEOF_HEADERS;
	.text ALIGN(0x1000) : { *(.text .text.*) }
	.rdata ALIGN(0x1000) : { *(.rodata .rodata.*) }
	.data ALIGN(0x1000) : { *(.data .data.*) *(.bss .bss.*) *(COMMON) }
	/DISCARD/ : { *(.comment) *(.idata*) *(.note*) *(.eh_frame*) *(.debug*) }
}
