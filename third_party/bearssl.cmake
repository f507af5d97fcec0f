# The signature crypto: SHA-256 and RSA PKCS#1 v1.5 verification, compiled
# from the unpacked source package (never committed). Only these files are
# built; they need no allocator and nothing from outside but memcpy, memmove,
# memset and memcmp. The kernel flavour takes those from the kernel proper's
# library through a four-line string.h; the host flavour from the C library.
if(NOT EXISTS ${ORVEX_BEARSSL_SOURCE}/src/hash/sha2small.c)
  message(FATAL_ERROR
    "BearSSL source not found in ${ORVEX_BEARSSL_SOURCE}: run `make bootstrap` to fetch it "
    "(or point ORVEX_BEARSSL_SOURCE at an unpacked bearssl source package)")
endif()

set(bearssl_sources
  src/rsa/rsa_i31_pkcs1_vrfy.c src/rsa/rsa_i31_pub.c src/rsa/rsa_pkcs1_sig_unpad.c
  src/int/i31_add.c src/int/i31_bitlen.c src/int/i31_decmod.c src/int/i31_decode.c
  src/int/i31_decred.c src/int/i31_encode.c src/int/i31_fmont.c src/int/i31_iszero.c
  src/int/i31_moddiv.c src/int/i31_modpow.c src/int/i31_modpow2.c src/int/i31_montmul.c
  src/int/i31_mulacc.c src/int/i31_muladd.c src/int/i31_ninv31.c src/int/i31_reduce.c
  src/int/i31_rshift.c src/int/i31_sub.c src/int/i31_tmont.c src/int/i32_div32.c
  src/hash/sha2small.c src/codec/dec32be.c src/codec/enc32be.c src/codec/ccopy.c)
list(TRANSFORM bearssl_sources PREPEND ${ORVEX_BEARSSL_SOURCE}/)

foreach(flavour host kernel)
  if(ORVEX_HOST_ONLY AND NOT flavour STREQUAL "host")
    continue()
  endif()
  add_library(bearssl_${flavour} STATIC ${bearssl_sources})
  orvex_apply_flavour(bearssl_${flavour} ${flavour})
  target_include_directories(bearssl_${flavour} SYSTEM PUBLIC ${ORVEX_BEARSSL_SOURCE}/inc)
  target_include_directories(bearssl_${flavour} PRIVATE ${ORVEX_BEARSSL_SOURCE}/src)
  # Third-party code: its own warnings are not ours to fix.
  target_compile_options(bearssl_${flavour} PRIVATE -w)
  if(flavour STREQUAL "kernel")
    # -nostdinc leaves no C library headers: the compiler's limits.h must not
    # look for one, and string.h is the shim's.
    target_compile_options(bearssl_${flavour} PRIVATE -fno-builtin)
    target_compile_definitions(bearssl_${flavour} PRIVATE _LIBC_LIMITS_H_)
    target_include_directories(bearssl_${flavour} SYSTEM PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/bearssl_freestanding)
    target_link_libraries(bearssl_${flavour} PUBLIC boot_lib_${flavour})
  endif()
endforeach()
