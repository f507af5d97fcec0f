// The kernel_info record that loaders find through kernel_info_offset. No
// code of the image reads it; the image's build finds it by its symbol.
#include "orvex/kernel_info.h"

extern "C" {
extern const orvex::kernel_info image_kernel_info;
__attribute__((section(".rodata.kernel_info"), used)) const orvex::kernel_info image_kernel_info = {
    orvex::kernel_info_magic,
    sizeof(orvex::kernel_info),
    sizeof(orvex::kernel_info),
    orvex::kernel_info_max_setup_data_type,
};
}
