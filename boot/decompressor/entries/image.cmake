# The protected-mode part of the image: the entries, the data they share with
# the copy, and the final position-independent link of the decompressor.
if(ORVEX_HOST_ONLY)
  return()
endif()

set(orvex_generated ${ORVEX_GENERATED_INCLUDE})

# The entry assembly reads the C++ records' offsets and constants from a
# header generated from them, the hardware facts from x86_facts_asm.h.
orvex_asm_offsets(entry_asm_offsets ${CMAKE_CURRENT_SOURCE_DIR}/entry_asm_offsets.cpp entry_asm_offsets.h)
# The linker script's numbers, the same way.
orvex_asm_offsets(image_link_facts ${CMAKE_CURRENT_SOURCE_DIR}/image_link_facts.cpp image_link_facts.h
  image_link_facts.ld)

# Linked as objects, not from an archive: nothing references the entries,
# kernel_info or the payload facts record, yet the image must hold them.
set(image_entry_sources
  protected_mode_entries.S
  relocated_continue.S
  boot_gdt.S
  kernel_info.cpp
  payload_facts_record.cpp)
add_library(decompressor_entries_image OBJECT ${image_entry_sources})
orvex_apply_flavour(decompressor_entries_image image)
target_include_directories(decompressor_entries_image PRIVATE
  ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR} ${orvex_generated})
orvex_asm_uses(decompressor_entries_image entry_asm_offsets x86_facts_asm)
add_dependencies(decompressor_entries_image kernel_payload)

# The final link: static, position independent, no dynamic relocations at all
# (the linker script asserts it), every library in one group.
set(ORVEX_IMAGE_LIBRARIES
  decompressor_driver_image decompressor_driver_machine_image
  efi_road_image efi_road_machine_image efi_stub_image
  coco_stub_absent_image coco_hooks_absent_image coco_tdx_image coco_tdcall_image
  coco_unaccepted_image coco_unaccepted_stub_image coco_unaccepted_boot_image
  decompressor_kaslr_image
  decompressor_exceptions_image decompressor_exceptions_machine_image
  decompressor_paging_image paging_trampoline_machine_image paging_trampoline_blob_image
  decompressor_firmware_image decompressor_console_image image_layout_machine_image
  boot_common_image port_io_machine_image x86_insn_image
  unpack_kernel_image_image unpack_image zlib_support_image zlib_image boot_lib_image
  CACHE INTERNAL "The archives linked into the protected-mode part")
set(image_lds ${CMAKE_CURRENT_SOURCE_DIR}/image.lds)
add_executable(orvex_protected $<TARGET_OBJECTS:decompressor_entries_image>
  $<TARGET_OBJECTS:coco_entry_hooks_absent_image> $<TARGET_OBJECTS:efi_road_entries_image>)
set_target_properties(orvex_protected PROPERTIES SUFFIX ".elf" LINKER_LANGUAGE CXX
  LINK_DEPENDS "${image_lds};${ORVEX_GENERATED_INCLUDE}/orvex/image_link_facts.ld")
add_dependencies(orvex_protected image_link_facts)
list(JOIN ORVEX_IMAGE_LIBRARIES "," image_library_list)
target_link_libraries(orvex_protected PRIVATE "$<LINK_GROUP:RESCAN,${image_library_list}>")
target_link_options(orvex_protected PRIVATE
  -nostdlib -pie -Wl,--no-dynamic-linker -Wl,-L,${ORVEX_GENERATED_INCLUDE}/orvex -Wl,-T,${image_lds} -Wl,-z,noexecstack
  -Wl,--build-id=none -Wl,-z,norelro -Wl,--hash-style=gnu -Wl,-z,max-page-size=0x1000)

# The entries' objects pass the same audit as every image library.
if(BUILD_TESTING)
  # Some archives are defined in directories read later: name their files.
  set(image_archives)
  foreach(library IN LISTS ORVEX_IMAGE_LIBRARIES)
    list(APPEND image_archives "$<TARGET_FILE:${library}>")
  endforeach()
  orvex_audit_test(decompressor_entries_image FLAVOUR image
    OBJECTS decompressor_entries_image coco_entry_hooks_absent_image
    PROVIDED_BY ${image_archives}
    ALLOW _end _edata _bss _ebss boot_pgtable_area paging_spare_page efi_mixed_landing_64
    KEEP_IN_DATA boot_gdt)
endif()
