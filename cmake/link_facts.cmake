# The link and placement facts, read from the one header that states them
# (include/orvex/kernel_link.h), so that the links, the payload tool and the
# C++ never disagree. Sets ORVEX_KERNEL_LINK_PHYS, ORVEX_KERNEL_LINK_VIRT and
# ORVEX_LOAD_SEGMENT_ALIGN (and the page size, ORVEX_PAGE_SIZE, from
# orvex/x86_paging.h) as hexadecimal numbers without digit separators.
set(orvex_link_header ${CMAKE_SOURCE_DIR}/include/orvex/kernel_link.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${orvex_link_header})

function(orvex_header_constant header name out)
  file(STRINGS ${header} line REGEX "constexpr [a-z0-9_]+ ${name} = 0x[0-9a-fA-F']+;")
  if(NOT line)
    message(FATAL_ERROR "${header} states no literal ${name}")
  endif()
  string(REGEX MATCH " ${name} = (0x[0-9a-fA-F']+)" matched "${line}")
  string(REPLACE "'" "" value "${CMAKE_MATCH_1}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

orvex_header_constant(${orvex_link_header} kernel_link_phys ORVEX_KERNEL_LINK_PHYS)
orvex_header_constant(${orvex_link_header} kernel_link_virt ORVEX_KERNEL_LINK_VIRT)
orvex_header_constant(${orvex_link_header} load_segment_align ORVEX_LOAD_SEGMENT_ALIGN)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include/orvex/x86_paging.h)
orvex_header_constant(${CMAKE_SOURCE_DIR}/include/orvex/x86_paging.h page_size_4k ORVEX_PAGE_SIZE)
