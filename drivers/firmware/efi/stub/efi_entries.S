// The image's 64-bit UEFI entries: the PE entry the firmware calls, and the
// EFI handover entries a boot loader finds through hdr.handover_offset.
#include "orvex/efi_asm_offsets.h"

	.section .text, "ax", @progbits
	.code64

// efi_image_entry: the PE/COFF AddressOfEntryPoint, Microsoft x64 convention.
// In: RCX = image handle, RDX = system table, 32 bytes of shadow space above
// the return address. Moves into System V code at once: efi_pe_entry(RDI =
// handle, RSI = system table). Returns only when that does (a system table
// that fails its check): RAX = status, RDI and RSI preserved for the caller.
	.globl efi_image_entry
	.hidden efi_image_entry
	.type efi_image_entry, @function
efi_image_entry:
	pushq	%rdi
	pushq	%rsi
	subq	$8, %rsp		// 16-byte aligned at the call
	movq	%rcx, %rdi
	movq	%rdx, %rsi
	call	efi_pe_entry
	addq	$8, %rsp
	popq	%rsi
	popq	%rdi
	ret
	.size efi_image_entry, . - efi_image_entry

// The 32-bit EFI handover entry's place (hdr.handover_offset). Its code comes
// with the mixed-mode road; until then the image does not advertise it
// (xloadflags bit 2 clear), and a loader that enters anyway stops here.
	.balign 16
	.globl efi_handover_entry_32
	.hidden efi_handover_entry_32
	.type efi_handover_entry_32, @function
efi_handover_entry_32:
	.code32
	jmp	boot_halt_forever_cli
	.code64
	.size efi_handover_entry_32, . - efi_handover_entry_32

// efi_handover_jump_64: the 64-bit handover entry point, exactly
// EFI_HANDOVER_64_DISTANCE bytes after the 32-bit one. A five-byte relative
// jump to efi_handover_entry_64.
	.org	efi_handover_entry_32 + EFI_HANDOVER_64_DISTANCE, 0xcc
	.globl efi_handover_jump_64
	.hidden efi_handover_jump_64
	.type efi_handover_jump_64, @function
efi_handover_jump_64:
	.byte	0xe9
	.long	efi_handover_entry_64 - (. + 4)
	.size efi_handover_jump_64, . - efi_handover_jump_64

// efi_handover_entry_64: System V. In: RDI = image handle, RSI = system
// table, RDX = the loader's boot_params. Zeroes the image's uninitialised
// data (every global of the stub and the decompressor starts at zero, as the
// firmware's loader leaves it on the PE road), then continues in
// efi_stub_entry with the arguments unchanged. Never returns.
	.globl efi_handover_entry_64
	.hidden efi_handover_entry_64
	.type efi_handover_entry_64, @function
efi_handover_entry_64:
	cld
	movq	%rdi, %r8
	movq	%rsi, %r9
	movq	%rdx, %r10
	leaq	_bss(%rip), %rdi
	leaq	_ebss(%rip), %rcx
	subq	%rdi, %rcx
	xorl	%eax, %eax
	rep stosb
	movq	%r8, %rdi
	movq	%r9, %rsi
	movq	%r10, %rdx
	// As if called: the firmware calls the stub makes want RSP 16-byte
	// aligned, and a loader may have jumped here with any alignment.
	andq	$-16, %rsp
	subq	$8, %rsp
	jmp	efi_stub_entry
	.size efi_handover_entry_64, . - efi_handover_entry_64

	.section .note.GNU-stack, "", @progbits
