# Boot scenarios under the PC BIOS: QEMU's own -kernel loader starts the
# image's real-mode setup under SeaBIOS, each scenario checking the kernel
# proper's report or the setup's own messages.
set(bios_script ${CMAKE_CURRENT_SOURCE_DIR}/bios_scenario.py)
execute_process(COMMAND ${ORVEX_PYTHON} ${bios_script} --list OUTPUT_VARIABLE bios_names
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${bios_script})
foreach(name IN LISTS bios_names)
  add_test(NAME boot.${name}
    COMMAND ${ORVEX_PYTHON} ${bios_script} --qemu ${ORVEX_QEMU} --image ${CMAKE_BINARY_DIR}/orvex
      --shim $<TARGET_PROPERTY:setup_shim,ORVEX_SHIM_FILE>
      --workdir ${CMAKE_CURRENT_BINARY_DIR}/bios_runs ${name})
  set_tests_properties(boot.${name} PROPERTIES LABELS boot TIMEOUT 240)
endforeach()
