# Boot scenarios under UEFI firmware: OVMF (x64, and ia32 for the 32-bit
# entries) starts the image, each scenario checking the kernel proper's report.
set(uefi_script ${CMAKE_CURRENT_SOURCE_DIR}/uefi_scenario.py)
set(ORVEX_OVMF_CODE /usr/share/OVMF/OVMF_CODE_4M.fd CACHE FILEPATH "OVMF x64 code for the UEFI boot scenarios")
set(ORVEX_OVMF_VARS /usr/share/OVMF/OVMF_VARS_4M.fd CACHE FILEPATH "OVMF x64 variable template")
set(ORVEX_OVMF32_CODE /usr/share/OVMF/OVMF32_CODE_4M.secboot.fd CACHE FILEPATH "OVMF ia32 code (a Secure-Boot-capable build)")
set(ORVEX_OVMF32_VARS /usr/share/OVMF/OVMF32_VARS_4M.fd CACHE FILEPATH "OVMF ia32 variable template")
execute_process(COMMAND ${ORVEX_PYTHON} ${uefi_script} --list OUTPUT_VARIABLE uefi_names
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${uefi_script})
foreach(name IN LISTS uefi_names)
  add_test(NAME boot.${name}
    COMMAND ${ORVEX_PYTHON} ${uefi_script} --qemu ${ORVEX_QEMU} --image ${CMAKE_BINARY_DIR}/orvex
      --ovmf-code ${ORVEX_OVMF_CODE} --ovmf-vars ${ORVEX_OVMF_VARS}
      --ia32-code ${ORVEX_OVMF32_CODE} --ia32-vars ${ORVEX_OVMF32_VARS}
      --handover-loader $<TARGET_PROPERTY:handover_loader,ORVEX_EFI_APPLICATION>
      --compat-loader $<TARGET_PROPERTY:compat_loader,ORVEX_EFI_APPLICATION>
      --workdir ${CMAKE_CURRENT_BINARY_DIR}/uefi_runs ${name})
  set_tests_properties(boot.${name} PROPERTIES LABELS boot TIMEOUT 300)
endforeach()
