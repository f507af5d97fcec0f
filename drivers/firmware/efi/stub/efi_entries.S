// The image's UEFI entries: the PE entries the firmware calls (64-bit, and
// the 32-bit one the .compat record names), the EFI handover entries a boot
// loader finds through hdr.handover_offset, and the mixed-mode landing.
#include "orvex/efi_asm_offsets.h"
#include "orvex/entry_asm_offsets.h"
#include "orvex/x86_facts_asm.h"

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

// efi_handover_entry_32: the 32-bit EFI handover entry (hdr.handover_offset).
// In: 32-bit protected mode, flat segments, paging off or identity; entered
// by CALL with the image handle, the system table and the loader's
// boot_params above the return address, 32 bits each. Zeroes the image's
// uninitialised data as the 64-bit handover entry does, keeps boot_params for
// the landing and goes on in efi_mixed_entry_common. Never returns.
	.balign 16
	.globl efi_handover_entry_32
	.hidden efi_handover_entry_32
	.type efi_handover_entry_32, @function
efi_handover_entry_32:
	.code32
	cld
	call	1f
1:	popl	%ebp
	leal	(_bss - 1b)(%ebp), %edi
	leal	(_ebss - 1b)(%ebp), %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	xorl	%eax, %eax
	rep stosl
	popl	%eax				// the return address: never used
	popl	%ecx
	popl	%edx
	popl	%esi
	movl	%esi, (efi_mixed_save_area + MIX_boot_params - 1b)(%ebp)
	jmp	efi_mixed_entry_common
	.size efi_handover_entry_32, . - efi_handover_entry_32

// efi_image_entry_32: the .compat record's 32-bit PE entry, IA-32 UEFI
// convention (image handle, system table on the stack above the return
// address). Out, only when the processor cannot run the image: EAX =
// EFI_UNSUPPORTED in its 32-bit form, EBP EBX EDI ESI kept. Otherwise goes on
// in efi_mixed_entry_common and never returns.
	.globl efi_image_entry_32
	.hidden efi_image_entry_32
	.type efi_image_entry_32, @function
efi_image_entry_32:
	pushl	%ebp
	movl	%esp, %ebp
	pushl	%ebx
	pushl	%edi
	pushl	%esi
	call	cpu_longmode_gate
	testl	%eax, %eax
	jnz	1f
	movl	8(%ebp), %ecx
	movl	12(%ebp), %edx
	jmp	efi_mixed_entry_common
1:	popl	%esi
	popl	%edi
	popl	%ebx
	popl	%ebp
	movl	$EFI_UNSUPPORTED_32, %eax
	ret
	.size efi_image_entry_32, . - efi_image_entry_32

// efi_mixed_entry_common: 32-bit, entered by jump with ECX = image handle,
// EDX = system table (ESI = boot_params already kept by the handover entry).
// Keeps what the firmware calls need in efi_mixed_save_area, switches the
// image to mixed mode and enters boot_entry32 with a provisional boot_params
// 4 KiB below the firmware's stack, of which only kernel_alignment and
// init_size are read. boot_entry32 comes back in efi_mixed_landing_64.
	.globl efi_mixed_entry_common
	.hidden efi_mixed_entry_common
	.type efi_mixed_entry_common, @function
efi_mixed_entry_common:
	cli
	call	1f
1:	popl	%ebp
	leal	(efi_mixed_save_area - 1b)(%ebp), %ebx
	sgdt	MIX_firmware_gdtr(%ebx)
	sidt	MIX_firmware_idtr(%ebx)
	movw	%cs, MIX_firmware_cs(%ebx)
	movw	%ds, MIX_firmware_ds(%ebx)
	movl	%esp, MIX_firmware_esp(%ebx)
	movl	%ecx, MIX_image_handle(%ebx)
	movl	%edx, MIX_system_table(%ebx)
	movb	$0, (efi_firmware_is_64bit - 1b)(%ebp)

	subl	$MIX_PROVISIONAL_BYTES, %esp
	andl	$-16, %esp
	movl	%esp, %esi
	movl	$MIX_PROVISIONAL_ALIGNMENT, BP_kernel_alignment(%esi)
	leal	(_end - 1b)(%ebp), %eax
	leal	(boot_entry32 - 1b)(%ebp), %ecx
	subl	%ecx, %eax
	movl	%eax, BP_init_size(%esi)

	movl	%cr0, %eax
	andl	$(~X86_CR0_PG & 0xffffffff), %eax
	movl	%eax, %cr0
	jmp	boot_entry32
	.size efi_mixed_entry_common, . - efi_mixed_entry_common
	.code64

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

// efi_mixed_landing_64: where boot_entry32 goes on 32-bit firmware; 64-bit
// mode on the image's GDT (code selector 0x10), IDT and identity tables for
// the first 4 GiB. Back on the firmware's stack, aligned as at a call, it
// enters efi_stub_entry with the loader's boot_params (handover road) or
// efi_image_entry (PE road), which builds its own.
	.globl efi_mixed_landing_64
	.hidden efi_mixed_landing_64
	.type efi_mixed_landing_64, @function
efi_mixed_landing_64:
	leaq	efi_mixed_save_area(%rip), %rax
	movl	MIX_image_handle(%rax), %edi
	movl	MIX_system_table(%rax), %esi
	movl	MIX_boot_params(%rax), %edx
	movl	MIX_firmware_esp(%rax), %esp
	andq	$-16, %rsp
	testl	%edx, %edx
	jz	efi_mixed_enter_image_entry
	subq	$8, %rsp			// as if called
	jmp	efi_stub_entry
	.size efi_mixed_landing_64, . - efi_mixed_landing_64

// efi_mixed_enter_image_entry: the PE road's tail, RDI = image handle, RSI =
// system table, RSP 16-byte aligned. Calls efi_image_entry in its own (x64)
// convention with the 32-byte shadow space; it returns only when the system
// table fails its check, and there is no 32-bit caller to return to, so the
// processor halts.
	.globl efi_mixed_enter_image_entry
	.hidden efi_mixed_enter_image_entry
	.type efi_mixed_enter_image_entry, @function
efi_mixed_enter_image_entry:
	subq	$32, %rsp
	movq	%rdi, %rcx
	movq	%rsi, %rdx
	call	efi_image_entry
	jmp	boot_halt_forever_cli
	.size efi_mixed_enter_image_entry, . - efi_mixed_enter_image_entry

	.section .note.GNU-stack, "", @progbits
