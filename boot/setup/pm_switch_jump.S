// pm_switch_jump(u32 entry, u32 boot_params_linear): sets protection enable
// and far-jumps to pm_switch_land32, which enters `entry` in 32-bit code.
// In:  EAX = entry, EDX = linear address of boot_params (regparm); the
//      descriptor tables loaded, interrupts off.
// Out: at entry: EAX = entry, ESI = boot_params, EBX = ECX = EDX = EBP =
//      EDI = 0, CS = 0x10, data segments 0x18, ESP linear, TR = 0x20, LDTR 0.

#define SETUP_CODE32_SELECTOR 0x10
#define SETUP_DATA32_SELECTOR 0x18
#define SETUP_TSS_SELECTOR 0x20

	.code16
	.section .text.pm_switch_jump, "ax", @progbits
	.globl pm_switch_jump
pm_switch_jump:
	movl	%edx, %esi
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	// The far jump's offset becomes the landing's linear address.
	addl	%ebx, land_offset
	jmp	1f
1:
	movw	$SETUP_DATA32_SELECTOR, %cx
	movw	$SETUP_TSS_SELECTOR, %di
	movl	%cr0, %edx
	orb	$1, %dl
	movl	%edx, %cr0
	.byte	0x66, 0xea	// ljmpl $SETUP_CODE32_SELECTOR, $pm_switch_land32
land_offset:
	.long	pm_switch_land32
	.word	SETUP_CODE32_SELECTOR

	// Runs at linear CS * 16 + offset: no absolute addresses from here on.
	.code32
	.globl pm_switch_land32
pm_switch_land32:
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	addl	%ebx, %esp
	ltr	%di
	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	lldt	%cx
	jmpl	*%eax

	.section .note.GNU-stack, "", @progbits
