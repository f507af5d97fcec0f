// The test loader's multiboot header and entry, and the two ways out of it
// into the image: boot_entry32 in 32-bit protected mode, or boot_entry64
// after the loader's own long-mode switch on the identity map it built.
#include "orvex/x86_facts_asm.h"

#define MB_MAGIC 0x1BADB002
#define MB_FLAGS 0x3			/* page-aligned modules, memory information */

// The image's GDT slot layout.
#define LOADER_CS32 GDT_SELECTOR_CODE32
#define LOADER_CS64 GDT_SELECTOR_CODE64
#define LOADER_DS GDT_SELECTOR_DATA

	.section .multiboot, "a"
	.balign 4
	.long	MB_MAGIC
	.long	MB_FLAGS
	.long	-(MB_MAGIC + MB_FLAGS)

	.code32
	.section .text.entry, "ax"
	.globl loader_start
loader_start:
	cli
	cld
	movl	$loader_stack_top, %esp
	pushl	%ebx				// multiboot information
	pushl	%eax				// boot magic
	lgdt	loader_gdt_desc
	movl	$LOADER_DS, %ecx
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	ljmp	$LOADER_CS32, $1f
1:	call	loader_main
2:	hlt
	jmp	2b

// enter_entry32(u32 entry, u32 boot_params): never returns.
	.globl enter_entry32
enter_entry32:
	movl	4(%esp), %eax
	movl	8(%esp), %esi
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	jmp	*%eax

// enter_entry64(const entry64_request *r): paging on with r->cr3 (5 levels
// when r->la57), long mode, then r->copies run in 64-bit mode (they may
// reach above 4 GiB) and the entry is entered with RSI = r->boot_params.
// Request layout: u64 entry, u64 boot_params, u32 cr3, u32 la57,
// u32 copy_count, u32 copies (array of {u64 dst, u64 src, u64 len}).
	.globl enter_entry64
enter_entry64:
	movl	4(%esp), %edi
	movl	%cr4, %eax
	orl	$X86_CR4_PAE, %eax
	andl	$~X86_CR4_LA57, %eax
	cmpl	$0, 20(%edi)
	je	1f
	orl	$X86_CR4_LA57, %eax
1:	movl	%eax, %cr4
	movl	16(%edi), %eax
	movl	%eax, %cr3
	movl	$X86_MSR_EFER, %ecx
	rdmsr
	orl	$X86_EFER_LME, %eax
	wrmsr
	movl	%cr0, %eax
	orl	$(X86_CR0_PG | X86_CR0_PE), %eax
	movl	%eax, %cr0
	ljmp	$LOADER_CS64, $3f
	.code64
3:	movl	%edi, %edi
	movl	24(%rdi), %ecx			// copy_count
	movl	28(%rdi), %edx			// copies
	movq	%rdi, %r8
4:	testl	%ecx, %ecx
	jz	5f
	pushq	%rcx
	movq	0(%rdx), %rdi
	movq	8(%rdx), %rsi
	movq	16(%rdx), %rcx
	rep movsb
	popq	%rcx
	addq	$24, %rdx
	decl	%ecx
	jmp	4b
5:	movq	0(%r8), %rax
	movq	8(%r8), %rsi
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	jmp	*%rax

	.code32
// The NMI gate of the loader's table: the first NMI ends the wait and is
// never returned from, so NMIs stay blocked until the image's first IRET.
	.globl loader_nmi_stub
loader_nmi_stub:
	movl	$loader_stack_top, %esp
	call	loader_after_nmi
6:	hlt
	jmp	6b

	.section .rodata
	.balign 8
loader_gdt:
	.quad	0
	.quad	GDT_CODE32			// LOADER_CS32
	.quad	GDT_CODE64			// LOADER_CS64
	.quad	GDT_DATA			// LOADER_DS
loader_gdt_end:
loader_gdt_desc:
	.word	loader_gdt_end - loader_gdt - 1
	.long	loader_gdt

	.section .bss
	.balign 16
	.skip	0x8000
	.globl loader_stack_top
loader_stack_top:

	.section .note.GNU-stack, "", @progbits
