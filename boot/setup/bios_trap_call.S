// bios_trap_call(u8 vector, const bios_regs *in, bios_regs *out): issues
// INT vector with every register, segment and the flags from *in and, when
// out is not 0, stores what the service left into *out.
// In:  AL = vector, EDX = in, ECX = out (regparm), CS = DS = ES = SS.
// Out: the caller's registers and flags kept, DS = ES = CS, DF clear.
// The vector is the immediate byte of the INT below, rewritten when it
// changes; the jump after the store makes the new byte fetched afresh.

	.code16
	.section .text.bios_trap_call, "ax", @progbits
	.globl bios_trap_call
bios_trap_call:
	cmpb	%al, vector_byte
	je	1f
	movb	%al, vector_byte
	jmp	1f
1:
	pushfl
	pushw	%fs
	pushw	%gs
	pushal

	// Load the input image from a copy on the stack, in its own order.
	subw	$44, %sp
	movw	%dx, %si
	movw	%sp, %di
	movw	$11, %cx
	rep movsl
	popal
	popw	%gs
	popw	%fs
	popw	%es
	popw	%ds
	popfl

	.byte	0xcd		// int $vector
vector_byte:
	.byte	0

	// The output image, in the same layout.
	pushfl
	pushw	%ds
	pushw	%es
	pushw	%fs
	pushw	%gs
	pushal
	cld
	movzwl	%sp, %esp
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es

	// out came in ECX: its slot in the saved registers, past the image.
	movl	44+24(%esp), %edi
	testw	%di, %di
	jz	2f
	movw	%sp, %si
	movw	$11, %cx
	rep movsl
2:	addw	$44, %sp
	popal
	popw	%gs
	popw	%fs
	popfl
	retl

	.section .note.GNU-stack, "", @progbits
