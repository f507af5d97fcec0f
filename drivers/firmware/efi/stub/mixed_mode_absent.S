// efi_call_32bit_firmware until the mixed-mode road exists: only the 32-bit
// entries set efi_firmware_is_64bit to 0, and they do not reach the stub yet,
// so no call ever gets here. Should one, it is refused rather than followed.
// Out: EAX = EFI_UNSUPPORTED in its 32-bit form.

#include "orvex/efi_asm_offsets.h"

	.section .text, "ax", @progbits
	.code64
	.globl efi_call_32bit_firmware
	.hidden efi_call_32bit_firmware
	.type efi_call_32bit_firmware, @function
efi_call_32bit_firmware:
	movl	$EFI_UNSUPPORTED_32, %eax
	ret
	.size efi_call_32bit_firmware, . - efi_call_32bit_firmware

	.section .note.GNU-stack, "", @progbits
