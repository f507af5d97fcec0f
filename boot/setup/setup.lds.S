/* The real-mode part: one segment linked at offset 0, so every address is a
 * segment offset and the code runs at whatever segment the loader chose.
 * Preprocessed with the layout header; size_gates.py checks each window after
 * the link and prints the margins (a window that overflows pushes the next
 * one up rather than failing inside the linker, so the gate can say by how
 * much). */
#include "orvex/setup_layout.h"

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_entry16)

SECTIONS
{
	/* Headers and setup_header: zero here, written by the image builder. */
	.headers 0 : { BYTE(0); . = SETUP_CODE_START; }

	.entrytext SETUP_CODE_START : { KEEP(*(.entrytext)) }
	.text : { *(.text .text.*) }
	__setup_text_end = .;

	.compat MAX(., SETUP_COMPAT_OFFSET) : {
		__setup_compat = .;
		BYTE(0); . = SETUP_COMPAT_SLOT;
	}

	.rodata : {
		*(EXCLUDE_FILE(*video*.o) .rodata EXCLUDE_FILE(*video*.o) .rodata.*)
		*(.data.rel.ro .data.rel.ro.*)
	}
	__setup_rodata_end = .;

	.version MAX(., SETUP_VERSION_TEXT_OFFSET) : {
		__setup_version_text = .;
		BYTE(0); . = SETUP_VERSION_TEXT_SLOT;
	}

	/* The video texts and writable initialised data sit behind the version
	 * text, then the marker as the last word the loader must have loaded. */
	.data : {
		*video*.o(.rodata .rodata.*)
		*(.data .data.*)
		. = ALIGN(4);
		setup_end_marker = .;
		LONG(SETUP_END_MARKER)
	}
	__setup_data_end = .;

	.bss (NOLOAD) : {
		__bss_start = .;
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(4);
		_end = .;
	}

	/DISCARD/ : {
		*(.eh_frame*) *(.note*) *(.comment) *(.rel.*) *(.debug_*ranges*)
	}
	.init_array : { *(.init_array* .ctors*) }
	.got : { *(.got*) }
	ASSERT(SIZEOF(.init_array) == 0, "the real-mode setup must not have constructors")
	ASSERT(SIZEOF(.got) == 0, "the real-mode setup must not have a GOT")
}
