// setup_entry16: the real-mode entry, reached by the header's jump at 0x200.
// In:  DS = the real-mode part's segment, CS:IP at its byte 0x200 (usually
//      CS = DS + 0x20), SS:SP a stack in the segment when SS = DS.
// Out: never returns; calls setup_main16 with CS = DS = ES = SS and a
//      zero-extended ESP, interrupts enabled and the zeroed data cleared.
// Until the far return CS differs from DS, so only DS-relative data is used.
#include "orvex/setup_layout.h"

	.code16
	.section .entrytext, "ax", @progbits
	.globl setup_entry16
setup_entry16:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	// The stack top: the loader's stack when SS = DS, else the end of the
	// area the loader declared (heap_end_ptr), else the setup image plus
	// the reserved stack.
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	2f
	testb	$SETUP_LOADFLAGS_CAN_USE_HEAP, SETUP_HDR_LOADFLAGS
	jz	1f
	movw	SETUP_HDR_HEAP_END_PTR, %dx
	addw	$SETUP_HEAP_END_BIAS, %dx
	jnc	2f
	xorw	%dx, %dx
	jmp	2f
1:	movw	$SETUP_IMAGE_END + SETUP_STACK_RESERVE, %dx
2:	andw	$~3, %dx
	jnz	3f
	movw	$0xfffc, %dx
	// SS then SP: the load of SS holds interrupts off for one instruction.
3:	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	pushw	%ds
	pushw	$4f
	lretw
4:
	cmpl	$SETUP_END_MARKER, setup_end_marker
	jne	setup_not_loaded

	movw	$__bss_start, %di
	movw	$SETUP_IMAGE_END, %cx
	subw	%di, %cx
	addw	$3, %cx
	shrw	$2, %cx
	xorl	%eax, %eax
	rep stosl

	calll	setup_main16

// The message lives here, with the code the loader loaded first: when the
// marker is missing the data section may be missing too.
setup_not_loaded:
	movw	$not_loaded_text, %si
5:	lodsb
	testb	%al, %al
	jz	6f
	movb	$0x0e, %ah
	movw	$0x0007, %bx
	movw	$1, %cx
	int	$0x10
	jmp	5b
6:	hlt
	jmp	6b

not_loaded_text:
	.asciz	"\aNo setup signature found...\r\n"

	.section .note.GNU-stack, "", @progbits
