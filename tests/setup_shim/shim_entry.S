// A loader shim for the real-mode setup: QEMU's multiboot loader starts it in
// 32-bit protected mode; it places the image as a PC BIOS loader would,
// drops back to real mode and enters the setup at 0x200 with the stack, A20
// state and header fields a scenario asks for. The image's code32_start
// points back at shim_hook32, which records the 32-bit entry's registers
// before it enters the image's own 32-bit entry.
#define MB_MAGIC 0x1BADB002
#define MB_FLAGS 0x3			/* page-aligned modules, memory information */
#define SHIM_CS32 0x08
#define SHIM_DS32 0x18
#define SHIM_CS16 0x20
#define SHIM_DS16 0x28
#define TRAMPOLINE 0x7000		/* the real-mode trampoline runs here */
#define AT(label) (TRAMPOLINE + (label - trampoline_start))

	.section .multiboot, "a"
	.balign 4
	.long	MB_MAGIC
	.long	MB_FLAGS
	.long	-(MB_MAGIC + MB_FLAGS)

	.code32
	.section .text.entry, "ax"
	.globl shim_start
shim_start:
	cli
	cld
	movl	$shim_stack_top, %esp
	pushl	%ebx				// multiboot information
	pushl	%eax				// boot magic
	lgdt	shim_gdt_desc
	movl	$SHIM_DS32, %ecx
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	ljmp	$SHIM_CS32, $1f
1:	call	shim_main
2:	hlt
	jmp	2b

// shim_enter_real(u16 segment, u16 ss, u16 sp): copies the trampoline below
// 64 KiB, leaves protected mode through a 16-bit segment and jumps to
// segment + 0x20 : 0 with DS = ES = segment and the stack SS:SP.
	.globl shim_enter_real
shim_enter_real:
	movl	4(%esp), %eax
	movw	%ax, real_segment
	movl	8(%esp), %eax
	movw	%ax, real_ss
	movl	12(%esp), %eax
	movw	%ax, real_sp
	movl	$trampoline_start, %esi
	movl	$TRAMPOLINE, %edi
	movl	$(trampoline_end - trampoline_start), %ecx
	rep movsb
	ljmp	$SHIM_CS16, $TRAMPOLINE

	.code16
trampoline_start:
	movw	$SHIM_DS16, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	movl	%cr0, %eax
	andb	$0xfe, %al
	movl	%eax, %cr0
	ljmpw	$0, $AT(3f)
3:	xorw	%ax, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %fs
	movw	%ax, %gs
	lidtw	AT(real_idt)
	movw	AT(real_segment), %ax
	movw	AT(real_ss), %bx
	movw	AT(real_sp), %cx
	movw	%bx, %ss
	movw	%cx, %sp
	movw	%ax, %ds
	movw	%ax, %es
	addw	$0x20, %ax
	pushw	%ax
	pushw	$0
	lretw
real_idt:
	.word	0x3ff
	.long	0
real_segment:
	.word	0
real_ss:
	.word	0
real_sp:
	.word	0
trampoline_end:

	.code32
// The image's code32_start. Registers as the setup left them are stored in
// shim_hook_state {eax, ebx, ecx, edx, esi, edi, ebp, esp, then cs, ds, es,
// fs, gs, ss, tr, ldtr as u16, then the IDT register}; shim_after_setup
// reports them and returns the image's own 32-bit entry.
	.globl shim_hook32
shim_hook32:
	movl	%eax, shim_hook_state + 0
	movl	%ebx, shim_hook_state + 4
	movl	%ecx, shim_hook_state + 8
	movl	%edx, shim_hook_state + 12
	movl	%esi, shim_hook_state + 16
	movl	%edi, shim_hook_state + 20
	movl	%ebp, shim_hook_state + 24
	movl	%esp, shim_hook_state + 28
	movw	%cs, shim_hook_state + 32
	movw	%ds, shim_hook_state + 34
	movw	%es, shim_hook_state + 36
	movw	%fs, shim_hook_state + 38
	movw	%gs, shim_hook_state + 40
	movw	%ss, shim_hook_state + 42
	str	shim_hook_state + 44
	sldt	shim_hook_state + 46
	sidt	shim_hook_state + 48
	movl	$shim_stack_top, %esp
	call	shim_after_setup
	movl	shim_hook_state + 16, %esi
	movl	shim_hook_state + 28, %esp
	xorl	%ebx, %ebx
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	jmp	*%eax

	.section .rodata
	.balign 8
shim_gdt:
	.quad	0
	.quad	0x00CF9A000000FFFF		// 0x08 flat 32-bit code
	.quad	0
	.quad	0x00CF92000000FFFF		// 0x18 flat data
	.quad	0x00009A000000FFFF		// 0x20 16-bit code, base 0
	.quad	0x000092000000FFFF		// 0x28 16-bit data, base 0
shim_gdt_end:
shim_gdt_desc:
	.word	shim_gdt_end - shim_gdt - 1
	.long	shim_gdt

	.section .bss
	.balign 16
	.space	16384
shim_stack_top:

	.section .note.GNU-stack, "", @progbits
