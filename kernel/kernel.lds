/* The kernel proper: linked at physical kernel_phys_base and virtual
 * kernel_virt_base, its writable segments at kernel_segment_align, its
 * sections in pages of kernel_page_size (all given with --defsym), four loadable segments placed
 * by the unpacker at output + (p_paddr - kernel_phys_base), plus the notes.
 * Zero-initialised data is stored as zero bytes (p_filesz == p_memsz): the
 * kernel proper is compiled with -fno-zero-initialized-in-bss and keeps its
 * large zeroed areas in .zerodata, so no NOBITS section exists. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(kernel_entry_phys)

PHDRS {
  text PT_LOAD FLAGS(5);      /* R X */
  data PT_LOAD FLAGS(6);      /* R W */
  percpu PT_LOAD FLAGS(6);    /* R W, zero-based */
  init PT_LOAD FLAGS(6);      /* R W: scratch and zero-initialised data */
  note PT_NOTE FLAGS(0);
}

SECTIONS {
  . = kernel_virt_base;

  .text : AT(ADDR(.text) - kernel_virt_base + kernel_phys_base) {
    _text = .;
    KEEP(*(.head.text))
    __head_text_end = .;
    *(.text .text.*)
    . = ALIGN(kernel_page_size);
    _etext = .;
  } :text

  .rodata : AT(ADDR(.rodata) - kernel_virt_base + kernel_phys_base) {
    *(.rodata .rodata.*)
    /* The export tables: kernel_symbol entries, their checksums, their names. */
    . = ALIGN(8);
    KEEP(*(__ksymtab))
    KEEP(*(__kcrctab))
    KEEP(*(__ksymtab_strings))
  } :text

  .notes : AT(ADDR(.notes) - kernel_virt_base + kernel_phys_base) {
    KEEP(*(.note.Orvex))
  } :text :note

  . = ALIGN(kernel_segment_align);
  .data : AT(ADDR(.data) - kernel_virt_base + kernel_phys_base) {
    _sdata = .;
    *(.data .data.*)
    . = ALIGN(kernel_page_size);
    __per_cpu_load = .;
  } :data

  .data..percpu 0 : AT(__per_cpu_load - kernel_virt_base + kernel_phys_base) {
    __per_cpu_start = .;
    /* The fixed part (the stack canary at 40) comes first. */
    KEEP(*(.percpu.first))
    KEEP(*(.percpu .percpu.*))
    . = ALIGN(kernel_page_size);
    __per_cpu_end = .;
  } :percpu

  . = __per_cpu_load + SIZEOF(.data..percpu);
  .zerodata : AT(ADDR(.zerodata) - kernel_virt_base + kernel_phys_base) {
    __bss_start = .;
    *(.zerodata .zerodata.*)
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(kernel_page_size);
    __bss_stop = .;
    _end = .;
  } :init

  kernel_entry_phys = kernel_entry - kernel_virt_base + kernel_phys_base;

  /DISCARD/ : {
    *(.eh_frame*) *(.comment) *(.note.GNU-stack) *(.note.gnu.property) *(.note.gnu.build-id)
  }
}
