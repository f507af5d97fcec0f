#pragma once
// Assembly only: turns EFER.LME on or off, the step of every switch into and
// out of long mode. Needs X86_MSR_EFER and X86_EFER_LME_BIT from orvex/x86_facts_asm.h.
// Clobbers EAX, ECX and EDX.
#if defined(__ASSEMBLER__)
.macro efer_lme op
	movl	$X86_MSR_EFER, %ecx
	rdmsr
	\op	$X86_EFER_LME_BIT, %eax
	wrmsr
.endm
#endif
