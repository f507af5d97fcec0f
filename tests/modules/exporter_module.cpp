// A module that exports symbols of its own: one the kernel proper also
// exports (printk, which the kernel's table must win) and one only it has.
#include "kernel/release.h"
#include "orvex/module.h"

using namespace orvex;

__attribute__((section(".modinfo"), used, aligned(1))) const char exporter_modinfo[] =
    "name=exporter\0vermagic=" ORVEX_KERNEL_RELEASE ORVEX_VERMAGIC_PROPERTIES
    "\0intree=Y\0retpoline=Y";

extern "C" int exporter_printk(const char *, ...) { return 0; }
extern "C" {
int exporter_shared = 42;
}

// Sorted by name, each entry relative to itself, checksums in the same order.
asm(".pushsection __ksymtab, \"a\"\n"
    ".balign 4\n"
    ".long exporter_shared - .\n.long exporter_name_shared - .\n.long exporter_name_none - .\n"
    ".long exporter_printk - .\n.long exporter_name_printk - .\n.long exporter_name_none - .\n"
    ".section __kcrctab, \"a\"\n"
    ".balign 4\n"
    ".long 0x1234\n.long 0x5678\n"
    ".section __ksymtab_strings, \"a\"\n"
    "exporter_name_none: .asciz \"\"\n"
    "exporter_name_shared: .asciz \"exporter_shared\"\n"
    "exporter_name_printk: .asciz \"printk\"\n"
    ".popsection\n");

extern "C" {
__attribute__((section(".gnu.linkonce.this_module"), used)) struct module __this_module = {
    .name = "exporter"};
}
