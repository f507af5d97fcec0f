// The PE entries until the UEFI road is built: the UEFI stub is not part of
// the image yet, so each entry hands the firmware EFI_UNSUPPORTED in its own
// width and the firmware stays in charge. Nothing is claimed to have booted.
#include "orvex/entry_asm_offsets.h"

	.section .text, "ax", @progbits

// efi_road_unbuilt_64: the PE32+ entry point (x64 UEFI convention).
// Out: RAX = EFI_UNSUPPORTED.
	.code64
	.globl efi_road_unbuilt_64
	.hidden efi_road_unbuilt_64
	.type efi_road_unbuilt_64, @function
efi_road_unbuilt_64:
	movabsq	$EFI_UNSUPPORTED_64, %rax
	ret
	.size efi_road_unbuilt_64, . - efi_road_unbuilt_64

// efi_road_unbuilt_32: the .compat record's 32-bit entry (IA-32 UEFI
// convention). Out: EAX = EFI_UNSUPPORTED in its 32-bit form.
	.code32
	.globl efi_road_unbuilt_32
	.hidden efi_road_unbuilt_32
	.type efi_road_unbuilt_32, @function
efi_road_unbuilt_32:
	movl	$EFI_UNSUPPORTED_32, %eax
	ret
	.size efi_road_unbuilt_32, . - efi_road_unbuilt_32

	.section .note.GNU-stack, "", @progbits
