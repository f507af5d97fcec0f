// kernel_payload: the kernel proper's gzip member, as the build wrote it.
	.section .rodata.kernel_payload, "a"
	.globl kernel_payload
	.type kernel_payload, @object
kernel_payload:
	.incbin KERNEL_PAYLOAD_FILE
	.size kernel_payload, . - kernel_payload

	.section .note.GNU-stack, "", @progbits
