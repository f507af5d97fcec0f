#pragma once
// Numbers shared by the kernel proper's assembly and its C++ (the hardware
// facts come from orvex/x86_facts_asm.h).

#define KERNEL_BOOT_STACK_SIZE 0x4000
#define KERNEL_EXCEPTION_VECTORS 32
