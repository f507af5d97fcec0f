#pragma once
// Assembly only: turns EFER.LME on or off, the step of every switch into and
// out of long mode. Needs MSR_EFER and EFER_LME_BIT from the offsets header.
// Clobbers EAX, ECX and EDX.
#if defined(__ASSEMBLER__)
.macro efer_lme op
	movl	$MSR_EFER, %ecx
	rdmsr
	\op	$EFER_LME_BIT, %eax
	wrmsr
.endm
#endif
