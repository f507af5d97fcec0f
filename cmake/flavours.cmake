# The build flavours. One compiler (g++) builds them all; a flavour is a set of
# flags and a preprocessor symbol, applied per target.
#
#   host      ordinary hosted code for unit tests and tools (ASan+UBSan in the
#             sanitizer configuration)
#   image     64-bit freestanding, position independent, no red zone, no vector
#             registers: the decompressor, the UEFI stub and the guest support
#   realmode  16-bit code for the real-mode setup, linked at segment offset 0
#   kernel    64-bit freestanding in the kernel code model (top 2 GiB, not
#             position independent): the kernel proper and what it links
#   efi32     32-bit freestanding code for the boot tests' 32-bit UEFI
#             application, with 64-bit fields aligned to 8 as the IA-32
#             firmware's records have them
#
# The project's own code builds with -Werror in every flavour; third-party
# sources built with a flavour's flags (zlib, bearssl) opt out where they are added.

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                OUTPUT_VARIABLE ORVEX_COMPILER_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE)

set(ORVEX_FREESTANDING_COMMON
  -ffreestanding -nostdinc -isystem ${ORVEX_COMPILER_INCLUDE}
  -fno-asynchronous-unwind-tables -fno-tree-loop-distribute-patterns
  -fno-stack-protector -fcf-protection=none -fno-common
  -Wall -Wextra -Werror)
set(ORVEX_FREESTANDING_CXX -fno-exceptions -fno-rtti -fno-threadsafe-statics)

set(ORVEX_IMAGE_FLAGS ${ORVEX_FREESTANDING_COMMON}
  -m64 -O2 -g -mno-red-zone -mgeneral-regs-only -fPIE -fvisibility=hidden
  -include ${CMAKE_SOURCE_DIR}/include/orvex/image_visibility.h)
set(ORVEX_REALMODE_FLAGS ${ORVEX_FREESTANDING_COMMON}
  -m16 -march=i386 -Os -g -fno-pie -fno-pic -mregparm=3 -mpreferred-stack-boundary=2
  -ffunction-sections -fdata-sections -malign-data=abi)

set(ORVEX_KERNEL_FLAGS ${ORVEX_FREESTANDING_COMMON}
  -m64 -O2 -g -mcmodel=kernel -fno-pic -fno-pie -mno-red-zone -mgeneral-regs-only
  -fno-zero-initialized-in-bss -fno-jump-tables -fno-reorder-blocks-and-partition)

set(ORVEX_EFI32_FLAGS ${ORVEX_FREESTANDING_COMMON}
  -m32 -march=i686 -malign-double -O2 -g -fno-pie -fno-pic -mgeneral-regs-only)

set(ORVEX_HOST_FLAGS -Wall -Wextra -Werror)
set(ORVEX_HOST_LINK_FLAGS)
if(ORVEX_SANITIZE)
  list(APPEND ORVEX_HOST_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  list(APPEND ORVEX_HOST_LINK_FLAGS -fsanitize=address,undefined)
elseif(ORVEX_FUZZ)
  list(APPEND ORVEX_HOST_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  list(APPEND ORVEX_HOST_LINK_FLAGS -fsanitize=address,undefined)
endif()

# Applies a flavour's flags and symbol to an existing target.
function(orvex_apply_flavour target flavour)
  if(flavour STREQUAL "host")
    target_compile_options(${target} PRIVATE ${ORVEX_HOST_FLAGS})
    target_compile_definitions(${target} PUBLIC ORVEX_HOST=1)
    target_link_options(${target} PUBLIC ${ORVEX_HOST_LINK_FLAGS})
  elseif(flavour STREQUAL "image")
    target_compile_options(${target} PRIVATE ${ORVEX_IMAGE_FLAGS}
      $<$<COMPILE_LANGUAGE:CXX>:${ORVEX_FREESTANDING_CXX}>)
    target_compile_definitions(${target} PUBLIC ORVEX_FREESTANDING=1 ORVEX_IMAGE=1)
  elseif(flavour STREQUAL "realmode")
    target_compile_options(${target} PRIVATE ${ORVEX_REALMODE_FLAGS}
      $<$<COMPILE_LANGUAGE:CXX>:${ORVEX_FREESTANDING_CXX}>)
    target_compile_definitions(${target} PUBLIC ORVEX_FREESTANDING=1 ORVEX_REALMODE=1)
  elseif(flavour STREQUAL "kernel")
    target_compile_options(${target} PRIVATE ${ORVEX_KERNEL_FLAGS}
      $<$<COMPILE_LANGUAGE:CXX>:${ORVEX_FREESTANDING_CXX}>)
    target_compile_definitions(${target} PUBLIC ORVEX_FREESTANDING=1 ORVEX_KERNEL=1)
  elseif(flavour STREQUAL "efi32")
    target_compile_options(${target} PRIVATE ${ORVEX_EFI32_FLAGS}
      $<$<COMPILE_LANGUAGE:CXX>:${ORVEX_FREESTANDING_CXX}>)
    target_compile_definitions(${target} PUBLIC ORVEX_FREESTANDING=1 ORVEX_EFI32=1)
  else()
    message(FATAL_ERROR "unknown flavour ${flavour}")
  endif()
endfunction()

# orvex_library(NAME FLAVOURS f... SOURCES s... [INCLUDES d...] [LINK l...])
# defines NAME_<flavour> as a static library for each flavour asked for. The
# freestanding flavours are skipped in host-only configurations. LINK names
# other orvex libraries by base name; the same flavour of each is linked.
function(orvex_library name)
  cmake_parse_arguments(ARG "" "" "FLAVOURS;SOURCES;INCLUDES;LINK" ${ARGN})
  foreach(flavour IN LISTS ARG_FLAVOURS)
    if(ORVEX_HOST_ONLY AND NOT flavour STREQUAL "host")
      continue()
    endif()
    set(target ${name}_${flavour})
    add_library(${target} STATIC ${ARG_SOURCES})
    orvex_apply_flavour(${target} ${flavour})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR} ${ARG_INCLUDES})
    foreach(dep IN LISTS ARG_LINK)
      target_link_libraries(${target} PUBLIC ${dep}_${flavour})
    endforeach()
  endforeach()
endfunction()
