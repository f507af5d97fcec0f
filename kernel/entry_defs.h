#pragma once
// Numbers shared by the kernel proper's assembly and its C++.

#define KERNEL_MSR_GS_BASE 0xC0000101
#define KERNEL_CS 0x10
#define KERNEL_DS 0x18
#define KERNEL_BOOT_STACK_SIZE 0x4000
#define KERNEL_EXCEPTION_VECTORS 32
