// The image's layout facts for its linker script: compiled to assembly only,
// turned into orvex/image_link_facts.ld, which image.lds includes.
#include "boot/decompressor/entries/image_layout.h"
#include "orvex/setup_header.h"
#include "orvex/x86_paging.h"
#include "tools/asm_offsets/asm_define.h"

namespace orvex {

void image_link_facts() {
  DEFINE(IMAGE_ENTRY64_OFFSET, boot_entry64_offset);
  DEFINE(IMAGE_PGTABLE_AREA_SIZE, boot_pgtable_area_size);
  DEFINE(IMAGE_PAGE_SIZE, page_size_4k);
}

}  // namespace orvex
