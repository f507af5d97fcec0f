/* The protected-mode part of the image: one position-independent program
 * linked at 0. The order of the regions is what the entries rely on: the two
 * entries, the payload, the code that runs in the copy, the initialised data
 * (copied), then the zeroed data and the page-table area (recreated in the
 * copy, never copied). */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(boot_entry32)

/* IMAGE_ENTRY64_OFFSET, IMAGE_PGTABLE_AREA_SIZE and IMAGE_PAGE_SIZE, made from
 * the C++ constants by the build (image_link_facts.cpp). */
INCLUDE image_link_facts.ld

SECTIONS
{
	. = 0;
	_head = .;
	.head.text : {
		KEEP(*(.head.text))
	}
	.rodata.kernel_payload : {
		KEEP(*(.rodata.kernel_payload))
	}
	/* Everything from here up is above what the inflater writes. */
	.text ALIGN(64) : {
		_text = .;
		KEEP(*(.text.relocated))
		*(.text .text.*)
	}
	.rodata : {
		KEEP(*(.rodata.kernel_info))
		KEEP(*(.rodata.payload_facts))
		*(.rodata .rodata.*)
	}
	.got : { *(.got) *(.igot) }
	.got.plt : { *(.got.plt) *(.igot.plt) }
	.rela.dyn : { *(.rela.*) }
	_etext = .;

	. = ALIGN(IMAGE_PAGE_SIZE);
	.data : {
		_data = .;
		KEEP(*(.data.boot_gdt))
		*(.data .data.*)
	}
	/* The copied range: code and initialised data, all of it in the file. */
	. = ALIGN(16);
	_edata = .;
	/* The file's last bytes (image_crc32) follow the data, still below the
	 * zeroed data, so a loader that fills the file in never writes into it. */
	. = ALIGN(_edata + 4, IMAGE_PAGE_SIZE);
	.bss (NOLOAD) : {
		_bss = .;
		KEEP(*(.bss.boot_stack))
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(8);
		_ebss = .;
	}
	. = ALIGN(IMAGE_PAGE_SIZE);
	.pgtable (NOLOAD) : {
		boot_pgtable_area = .;
		. += IMAGE_PGTABLE_AREA_SIZE;
		paging_spare_page = .;
		. += IMAGE_PAGE_SIZE;
	}
	_end = .;

	/DISCARD/ : {
		*(.interp) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) *(.dynamic)
		*(.eh_frame) *(.eh_frame_hdr) *(.note.*) *(.comment)
	}
}

/* Nothing may need a fix-up at run time: the image is entered wherever a
 * loader put it and never relocates itself. */
ASSERT(SIZEOF(.rela.dyn) == 0, "the image has dynamic relocations")
ASSERT(SIZEOF(.got) == 0, "the image reaches symbols through a GOT")
ASSERT(boot_entry64 - boot_entry32 == IMAGE_ENTRY64_OFFSET, "boot_entry64 is not 0x200 bytes after boot_entry32")
ASSERT(boot_entry32 == _head, "boot_entry32 does not open the image")
ASSERT(_bss - _edata >= 4, "no room for image_crc32 between the data and the zeroed data")
