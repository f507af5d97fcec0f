// The .compat record's 32-bit PE entry until 32-bit firmware is served (the
// mixed-mode thunk is not built): it hands the firmware EFI_UNSUPPORTED and the
// firmware stays in charge. Nothing is claimed to have booted.
#include "orvex/efi_asm_offsets.h"

	.section .text, "ax", @progbits

// efi_compat_entry_absent_32: the .compat record's 32-bit entry (IA-32 UEFI
// convention). Out: EAX = EFI_UNSUPPORTED in its 32-bit form.
	.code32
	.globl efi_compat_entry_absent_32
	.hidden efi_compat_entry_absent_32
	.type efi_compat_entry_absent_32, @function
efi_compat_entry_absent_32:
	movl	$EFI_UNSUPPORTED_32, %eax
	ret
	.size efi_compat_entry_absent_32, . - efi_compat_entry_absent_32

	.section .note.GNU-stack, "", @progbits
