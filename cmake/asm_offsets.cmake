# orvex_asm_offsets(TARGET name SOURCE file.cpp HEADER out.h): compiles the
# source to assembly only and turns its DEFINE/SYMBOL lines
# (boot/common/asm_offsets.h) into a header of #defines for .S files; the
# custom target `name` builds it.
function(orvex_asm_offsets)
  cmake_parse_arguments(ARG "" "TARGET;SOURCE;HEADER" "" ${ARGN})
  get_filename_component(stem ${ARG_SOURCE} NAME_WE)
  set(asm ${CMAKE_CURRENT_BINARY_DIR}/${stem}.s)
  get_filename_component(header_dir ${ARG_HEADER} DIRECTORY)
  file(MAKE_DIRECTORY ${header_dir})
  add_custom_command(OUTPUT ${ARG_HEADER}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fno-pie -O0 -S -DORVEX_HOST=1
      -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR} -I${CMAKE_BINARY_DIR}/generated
      -MD -MF ${asm}.d -MT ${ARG_HEADER}
      ${ARG_SOURCE} -o ${asm}
    COMMAND ${ORVEX_PYTHON} ${CMAKE_SOURCE_DIR}/boot/decompressor/entries/gen_asm_offsets.py ${asm} ${ARG_HEADER}
    DEPENDS ${ARG_SOURCE} ${CMAKE_SOURCE_DIR}/boot/decompressor/entries/gen_asm_offsets.py
    DEPFILE ${asm}.d
    BYPRODUCTS ${asm}
    COMMENT "Generating ${ARG_HEADER}"
    VERBATIM)
  add_custom_target(${ARG_TARGET} DEPENDS ${ARG_HEADER})
endfunction()
