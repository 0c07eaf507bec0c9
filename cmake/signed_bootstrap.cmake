# client_bootstrap_signed, for the tests and the benchmarks: the binary with an update key
# built in, from a key pair made here once per build folder (UPDATE_KEY_DIR); its secret half
# signs the releases they offer it.
find_program(MINISIGN_PROGRAM minisign REQUIRED)
set(UPDATE_KEY_DIR ${CMAKE_BINARY_DIR}/update-key)
if(NOT EXISTS ${UPDATE_KEY_DIR}/update.pub OR NOT EXISTS ${UPDATE_KEY_DIR}/update.key)
  file(MAKE_DIRECTORY ${UPDATE_KEY_DIR})
  execute_process(COMMAND ${MINISIGN_PROGRAM} -G -W -f -p ${UPDATE_KEY_DIR}/update.pub
                          -s ${UPDATE_KEY_DIR}/update.key
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
endif()
file(STRINGS ${UPDATE_KEY_DIR}/update.pub update_key_lines)
list(GET update_key_lines 1 signed_update_public_key)
function(configure_signed_build_settings)
  set(BOOTSTRAP_UPDATE_PUBLIC_KEY ${signed_update_public_key})
  configure_file(${PROJECT_SOURCE_DIR}/src/shared/update/build_settings.h.in
                 ${UPDATE_KEY_DIR}/generated/build_settings.h @ONLY)
endfunction()
configure_signed_build_settings()
update_settings_objects(update_settings_signed ${UPDATE_KEY_DIR}/generated)
add_executable(client_bootstrap_signed $<TARGET_OBJECTS:client_bootstrap_main>)
target_link_libraries(client_bootstrap_signed PRIVATE client_bootstrap_driver
                      update_settings_signed)
