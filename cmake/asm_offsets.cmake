# Headers of #defines for assembly, made from C++: a source of DEFINE and
# SYMBOL lines (tools/asm_offsets/asm_define.h) is compiled to assembly only
# and gen_asm_offsets.py turns its lines into generated/orvex/<header>. So the
# assembly never types a constant or a record offset that C++ defines.
set(ORVEX_GENERATED_INCLUDE ${CMAKE_BINARY_DIR}/generated CACHE INTERNAL "Generated headers")
set(ORVEX_ASM_OFFSETS_SCRIPT ${CMAKE_SOURCE_DIR}/tools/asm_offsets/gen_asm_offsets.py CACHE INTERNAL "")
file(MAKE_DIRECTORY ${ORVEX_GENERATED_INCLUDE}/orvex ${ORVEX_GENERATED_INCLUDE}/asm_offsets)

# orvex_asm_offsets(TARGET SOURCE header-name [ldscript-name]): the custom
# target TARGET makes generated/orvex/<header-name> from SOURCE (and, when
# named, generated/orvex/<ldscript-name> of the same numbers for a linker
# script's INCLUDE); the header's path is in ORVEX_ASM_OFFSETS_<TARGET>.
function(orvex_asm_offsets target source header)
  set(asm ${CMAKE_BINARY_DIR}/generated/asm_offsets/${target}.s)
  set(out ${ORVEX_GENERATED_INCLUDE}/orvex/${header})
  set(ld_out)
  if(ARGN)
    set(ld_out ${ORVEX_GENERATED_INCLUDE}/orvex/${ARGN})
  endif()
  add_custom_command(OUTPUT ${out} ${ld_out}
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -fno-pie -O0 -S -DORVEX_HOST=1
      -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR} -I${ORVEX_GENERATED_INCLUDE}
      -MD -MF ${asm}.d -MT ${out} ${source} -o ${asm}
    COMMAND ${ORVEX_PYTHON} ${ORVEX_ASM_OFFSETS_SCRIPT} ${asm} ${out} ${source} ${ld_out}
    DEPENDS ${source} ${ORVEX_ASM_OFFSETS_SCRIPT}
    DEPFILE ${asm}.d
    BYPRODUCTS ${asm}
    COMMENT "Generating ${header}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${out} ${ld_out})
  set(ORVEX_ASM_OFFSETS_${target} ${out} CACHE INTERNAL "")
endfunction()

# The hardware facts, for every program's assembly.
orvex_asm_offsets(x86_facts_asm ${CMAKE_SOURCE_DIR}/tools/asm_offsets/x86_facts_asm.cpp x86_facts_asm.h)

# orvex_asm_uses(TARGET OFFSETS-TARGET...): TARGET's assembly includes the
# headers of the named offsets targets.
function(orvex_asm_uses target)
  foreach(offsets ${ARGN})
    add_dependencies(${target} ${offsets})
    get_target_property(sources ${target} SOURCES)
    foreach(s ${sources})
      if(s MATCHES "\\.S$")
        set_property(SOURCE ${s} TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS ${ORVEX_ASM_OFFSETS_${offsets}})
      endif()
    endforeach()
  endforeach()
  target_include_directories(${target} PRIVATE ${ORVEX_GENERATED_INCLUDE})
endfunction()
