// The boot protocol's protected-mode entries: boot_entry32 at the start of
// the protected-mode code, boot_entry64 exactly BOOT_ENTRY64_OFFSET later.
// Both are position independent: every address is taken from the run-time
// address of the code (32-bit: CALL/POP, 64-bit: RIP-relative).
#include "orvex/entry_asm_offsets.h"
#include "orvex/x86_facts_asm.h"
#include "boot/common/efer_lme_macro.h"

	.section .head.text, "ax", @progbits

// boot_entry32: 32-bit protected mode, paging off, flat CS/DS/ES/SS,
// ESI = boot_params; nothing else (not even the stack) need be valid.
// Builds identity tables for the first 4 GiB in the copy's page-table area,
// enters long mode and continues in boot_entry64 with ESI kept, or, when a
// 32-bit UEFI entry came first, in efi_mixed_landing_64.
// Halts without a message when the processor cannot run the image or the
// header's kernel_alignment or init_size cannot describe an area below 4 GiB.
	.code32
	.globl boot_entry32
	.hidden boot_entry32
	.type boot_entry32, @function
boot_entry32:
	cld
	cli
	// The return address of the CALL lands in boot_params.scratch.
	leal	(BP_scratch + 4)(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$(1b - boot_entry32), %ebp		// EBP = image base

	// Slot 0 of the table is the 32-bit pointer to it: store, then load.
	// The TSS descriptor is stored afresh too: LTR marks it busy, and a busy
	// one left by an earlier entry could not be loaded again.
	leal	(boot_gdt + GDT_TABLE_OFFSET - boot_entry32)(%ebp), %eax
	movl	%eax, DESC_PTR_ADDRESS(%eax)
	movl	$(GDT_TSS_LOW & 0xffffffff), GDT_SELECTOR_TSS(%eax)
	movl	$(GDT_TSS_LOW >> 32), (GDT_SELECTOR_TSS + 4)(%eax)
	lgdt	(%eax)
	movl	$GDT_SELECTOR_DATA, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss
	leal	(boot_stack_end - boot_entry32)(%ebp), %esp
	pushl	$GDT_SELECTOR_CODE32
	leal	(2f - boot_entry32)(%ebp), %eax
	pushl	%eax
	lret
2:
	call	sev_load_idt_32
	call	cpu_longmode_gate
	testl	%eax, %eax
	jnz	boot_halt_forever

	// Output = base rounded up to kernel_alignment, at least ENTRY_MIN_OUTPUT;
	// copy = output + init_size - extent. Each step must stay below 4 GiB.
	movl	BP_kernel_alignment(%esi), %eax
	testl	%eax, %eax
	jz	boot_halt_forever
	leal	-1(%eax), %ecx
	testl	%ecx, %eax
	jnz	boot_halt_forever			// not a power of two
	movl	%ebp, %ebx
	addl	%ecx, %ebx
	jc	boot_halt_forever
	notl	%ecx
	andl	%ecx, %ebx
	// The 32-bit UEFI entries run the image where the firmware put it, with
	// the tables inside it: no floor there.
	cmpb	$1, (efi_firmware_is_64bit - boot_entry32)(%ebp)
	jne	3f
	cmpl	$ENTRY_MIN_OUTPUT, %ebx
	jae	3f
	movl	$ENTRY_MIN_OUTPUT, %ebx
3:	leal	(_end - boot_entry32)(%ebp), %ecx
	subl	%ebp, %ecx				// ECX = extent
	movl	BP_init_size(%esi), %eax
	cmpl	%ecx, %eax
	jb	boot_halt_forever			// the copy would lie below the output
	addl	%eax, %ebx				// EBX = end of the area
	jnc	4f
	testl	%ebx, %ebx				// ending exactly at 4 GiB still fits
	jnz	boot_halt_forever
4:	subl	%ecx, %ebx				// EBX = copy address

	movl	%cr4, %eax
	orl	$X86_CR4_PAE, %eax
	movl	%eax, %cr4

	// EDX = the encryption bit in the high half of every entry, or 0.
	call	sev_cbit_position_32
	xorl	%edx, %edx
	testl	%eax, %eax
	jz	5f
	subl	$32, %eax
	jb	boot_halt_forever			// a bit among the flags and address bits
	movl	%eax, %ecx
	movl	$1, %edx
	shll	%cl, %edx
	movl	$1, (boot_sev_status - boot_entry32)(%ebp)
5:
	// EDI = the copy's boot_pgtable_area: page 0 top level, page 1 third
	// level, pages 2 to 5 directories of 2 MiB pages.
	leal	(boot_pgtable_area - boot_entry32)(%ebp), %edi
	subl	%ebp, %edi
	addl	%ebx, %edi
	pushl	%edi
	pushl	%edx
	xorl	%eax, %eax
	movl	$(ENTRY32_TABLE_BYTES / 4), %ecx
	rep stosl
	popl	%edx
	popl	%edi

	leal	(PAGE_SIZE_4K + ENTRY32_TABLE_FLAGS)(%edi), %eax
	movl	%eax, 0(%edi)
	movl	%edx, 4(%edi)

	leal	(2 * PAGE_SIZE_4K + ENTRY32_TABLE_FLAGS)(%edi), %eax
	xorl	%ecx, %ecx
6:	movl	%eax, PAGE_SIZE_4K(%edi, %ecx, 8)
	movl	%edx, (PAGE_SIZE_4K + 4)(%edi, %ecx, 8)
	addl	$PAGE_SIZE_4K, %eax
	incl	%ecx
	cmpl	$ENTRY32_DIRECTORIES, %ecx
	jb	6b

	movl	$ENTRY32_LARGE_PAGE_FLAGS, %eax
	xorl	%ecx, %ecx
7:	movl	%eax, (2 * PAGE_SIZE_4K)(%edi, %ecx, 8)
	movl	%edx, (2 * PAGE_SIZE_4K + 4)(%edi, %ecx, 8)
	addl	$PMD_SIZE, %eax
	incl	%ecx
	cmpl	$(ENTRY32_DIRECTORIES * ENTRIES_PER_TABLE), %ecx
	jb	7b

	movl	%edi, %cr3
	efer_lme btsl
	xorl	%eax, %eax
	lldt	%ax
	movl	$GDT_SELECTOR_TSS, %eax
	ltr	%ax

	call	sev_check_cbit_32

	// A boot-protocol loader continues in boot_entry64; the 32-bit UEFI
	// entries (which cleared efi_firmware_is_64bit) in the mixed landing.
	pushl	$GDT_SELECTOR_CODE64
	leal	BOOT_ENTRY64_OFFSET(%ebp), %eax
	cmpb	$1, (efi_firmware_is_64bit - boot_entry32)(%ebp)
	je	8f
	leal	(efi_mixed_landing_64 - boot_entry32)(%ebp), %eax
8:	pushl	%eax
	movl	$ENTRY_CR0_LONG_MODE, %eax
	movl	%eax, %cr0
	lret
	.size boot_entry32, . - boot_entry32

// boot_entry64: 64-bit mode, paging on with an identity map covering the
// image, boot_params, the command line and the init_size area from the
// output address; RSI = boot_params. Copies the image to the top of that
// area and continues in the copy's relocated_continue with RBP = output,
// RBX = copy address, R15 = boot_params.
	.org BOOT_ENTRY64_OFFSET, 0xcc
	.code64
	.globl boot_entry64
	.hidden boot_entry64
	.type boot_entry64, @function
boot_entry64:
	cld
	cli
	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	movl	%eax, %fs
	movl	%eax, %gs

	movl	BP_kernel_alignment(%rsi), %eax
	testl	%eax, %eax
	jz	boot_halt_forever
	leaq	-1(%rax), %rcx
	testq	%rcx, %rax
	jnz	boot_halt_forever			// not a power of two
	leaq	boot_entry32(%rip), %rbp
	addq	%rcx, %rbp
	notq	%rcx
	andq	%rcx, %rbp
	movl	$ENTRY_MIN_OUTPUT, %eax
	cmpq	%rax, %rbp
	jae	1f
	movq	%rax, %rbp				// RBP = output
1:	leaq	_end(%rip), %rcx
	leaq	boot_entry32(%rip), %rdx
	subq	%rdx, %rcx				// RCX = extent
	movl	BP_init_size(%rsi), %ebx
	cmpq	%rcx, %rbx
	jb	boot_halt_forever			// the copy would lie below the output
	addq	%rbp, %rbx
	subq	%rcx, %rbx				// RBX = copy address
	leaq	boot_stack_end(%rip), %rax
	subq	%rdx, %rax
	leaq	(%rbx, %rax), %rsp			// the copy's boot stack

	// The pointer's base is stored, not added to, so a second entry works.
	leaq	boot_gdt(%rip), %rax
	leaq	GDT_TABLE_OFFSET(%rax), %rdx
	movq	%rdx, DESC_PTR_ADDRESS(%rax)
	lgdt	(%rax)
	pushq	$GDT_SELECTOR_CODE64
	leaq	2f(%rip), %rax
	pushq	%rax
	lretq
2:
	movq	%rsi, %r15
	call	idt_load_stage1
	movq	%r15, %rdi
	call	sev_init_guest_state

	movq	%cr4, %rax
	andl	$ENTRY_CR4_KEEP, %eax
	movq	%rax, %cr4

	movq	%r15, %rdi
	leaq	paging_spare_page(%rip), %rsi
	leaq	boot_entry32(%rip), %rax
	subq	%rax, %rsi
	addq	%rbx, %rsi
	call	configure_paging_levels

	pushq	$0
	popfq

	// Code and initialised data, from the highest quadword down, so that an
	// overlapping copy to a higher address is safe.
	leaq	boot_entry32(%rip), %rdx
	leaq	_edata(%rip), %rcx
	subq	%rdx, %rcx				// bytes to copy, a multiple of 8
	leaq	-8(%rdx, %rcx), %rsi
	leaq	-8(%rbx, %rcx), %rdi
	shrq	$3, %rcx
	std
	rep movsq
	cld

	leaq	boot_gdt(%rip), %rax
	subq	%rdx, %rax
	addq	%rbx, %rax				// the copy's boot_gdt
	leaq	GDT_TABLE_OFFSET(%rax), %rcx
	movq	%rcx, DESC_PTR_ADDRESS(%rax)
	lgdt	(%rax)

	leaq	relocated_continue(%rip), %rax
	subq	%rdx, %rax
	addq	%rbx, %rax
	jmp	*%rax
	.size boot_entry64, . - boot_entry64

	.section .note.GNU-stack, "", @progbits
