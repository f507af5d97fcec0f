#pragma once
// Asked by the placement code: whether memory the firmware marks
// special-purpose (EFI_MEMORY_SP) is to be left alone. The UEFI stub's option
// parser answers it; on the decompressor road that parser never runs, so the
// answer there is always true.

namespace orvex {

bool efi_soft_reserve_allowed();

}  // namespace orvex
