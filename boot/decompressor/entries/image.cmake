# The protected-mode part of the image: the entries, the data they share with
# the copy, and the final position-independent link of the decompressor.
if(ORVEX_HOST_ONLY)
  return()
endif()

set(orvex_generated ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${orvex_generated}/orvex)

# The entry assembly reads the C++ records' offsets and constants from a
# header generated from them (compiled to assembly, never linked).
set(entry_offsets_source ${CMAKE_CURRENT_SOURCE_DIR}/entry_asm_offsets.cpp)
set(entry_offsets_asm ${CMAKE_CURRENT_BINARY_DIR}/entry_asm_offsets.s)
set(entry_offsets_header ${orvex_generated}/orvex/entry_asm_offsets.h)
add_custom_command(OUTPUT ${entry_offsets_header}
  COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fno-pie -O0 -S -DORVEX_HOST=1
    -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR} -I${orvex_generated}
    -MD -MF ${entry_offsets_asm}.d -MT ${entry_offsets_header}
    ${entry_offsets_source} -o ${entry_offsets_asm}
  COMMAND ${ORVEX_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/gen_asm_offsets.py ${entry_offsets_asm} ${entry_offsets_header}
  DEPENDS ${entry_offsets_source} ${CMAKE_CURRENT_SOURCE_DIR}/gen_asm_offsets.py
  DEPFILE ${entry_offsets_asm}.d
  BYPRODUCTS ${entry_offsets_asm}
  COMMENT "Generating the entry assembly's offsets header"
  VERBATIM)
add_custom_target(entry_asm_offsets DEPENDS ${entry_offsets_header})

# Linked as objects, not from an archive: nothing references the entries or
# kernel_info, yet the image must hold them.
set(image_entry_sources
  protected_mode_entries.S
  relocated_continue.S
  boot_gdt.S
  kernel_info.cpp)
add_library(decompressor_entries_image OBJECT ${image_entry_sources})
orvex_apply_flavour(decompressor_entries_image image)
target_include_directories(decompressor_entries_image PRIVATE
  ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR} ${orvex_generated})
add_dependencies(decompressor_entries_image entry_asm_offsets)
set_source_files_properties(protected_mode_entries.S relocated_continue.S boot_gdt.S
  PROPERTIES OBJECT_DEPENDS ${entry_offsets_header})

# The final link: static, position independent, no dynamic relocations at all
# (the linker script asserts it), every library in one group.
set(ORVEX_IMAGE_LIBRARIES
  decompressor_driver_image decompressor_driver_machine_image
  efi_road_image efi_road_machine_image efi_stub_image
  coco_stub_absent_image coco_hooks_absent_image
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
set_target_properties(orvex_protected PROPERTIES SUFFIX ".elf" LINKER_LANGUAGE CXX LINK_DEPENDS ${image_lds})
list(JOIN ORVEX_IMAGE_LIBRARIES "," image_library_list)
target_link_libraries(orvex_protected PRIVATE "$<LINK_GROUP:RESCAN,${image_library_list}>")
target_link_options(orvex_protected PRIVATE
  -nostdlib -pie -Wl,--no-dynamic-linker -Wl,-T,${image_lds} -Wl,-z,noexecstack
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
    ALLOW _end _edata _bss _ebss boot_pgtable_area paging_spare_page
    KEEP_IN_DATA boot_gdt)
endif()
