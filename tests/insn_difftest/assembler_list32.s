# 32-bit code as the assembler makes it, one instruction per line, for the
# decoder's differential test: 16-bit addressing, far pointers, the opcodes
# that 64-bit code lost, and VEX/EVEX beside LES, LDS and BOUND.
	.intel_syntax noprefix
	.code32
	.text
	mov eax, [ebx+esi*4+0x10]
	mov ax, word ptr [bx+si]
	mov ax, word ptr [bp+0x1234]
	mov eax, dword ptr [0x1234]
	addr16 mov eax, dword ptr [0x1234]
	lea eax, [esp+eax*2]
	les eax, [ebx]
	lds ax, [bx+di+4]
	bound eax, [ecx]
	jmp 0x10:0x12345678
	call 0x10:0x1234
	jmp fword ptr [eax]
	aad 10
	aam 16
	daa
	pusha
	popa
	push es
	pop ds
	into
	inc eax
	dec ecx
	push 0x12345678
	push 0x12
	pushw 0x1234
	mov al, [0x12345678]
	mov ax, [0x12345678]
	enter 0x10, 1
	ret 8
	retf 4
	jmp .+0x100
	jz .+0x100
	loop .-2
	jcxz .+3
	in al, 0x71
	out dx, eax
	rep movsd
	lock cmpxchg8b [eax]
	vaddps ymm0, ymm1, [eax+0x40]
	vmovdqa xmm1, xmm2
	vpermq ymm1, ymm2, 0x1b
	vaddps zmm0{k1}, zmm1, [esi+0x100]
	vpternlogd zmm0, zmm1, zmm2, 0x55
	kmovw k1, eax
	andn eax, ebx, ecx
	sysenter
	cpuid
	rdtscp
	movd mm0, eax
	pshufw mm0, mm1, 0x1b
	psrlq mm0, 3
	imul eax, ecx, 0x1000
	imul ax, cx, 0x10
	test byte ptr [eax], 1
	test word ptr [eax], 0x100
	xbegin .+6
	movsx eax, byte ptr [bx]
	shld eax, ebx, 4
	cmovz eax, [ebp-8]
	fld qword ptr [eax]
	fstp st(1)
