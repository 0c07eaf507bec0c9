# Signed bootstraps, for the tests and the benchmarks: the binary with update keys built in,
# from key pairs made here once per build folder (UPDATE_KEY_DIR); their secret halves sign the
# releases they offer it. "update" is the first generation, "update-2" and "update-3" its
# successors.
find_program(MINISIGN_PROGRAM minisign REQUIRED)
set(UPDATE_KEY_DIR ${CMAKE_BINARY_DIR}/update-key)
foreach(key update update-2 update-3)
  if(NOT EXISTS ${UPDATE_KEY_DIR}/${key}.pub OR NOT EXISTS ${UPDATE_KEY_DIR}/${key}.key)
    file(MAKE_DIRECTORY ${UPDATE_KEY_DIR})
    execute_process(COMMAND ${MINISIGN_PROGRAM} -G -W -f -p ${UPDATE_KEY_DIR}/${key}.pub
                            -s ${UPDATE_KEY_DIR}/${key}.key
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()

# signed_bootstrap(NAME KEY...): the program NAME, trusting the keys of UPDATE_KEY_DIR named, in
# this order of generations.
function(signed_bootstrap name)
  set(keys "")
  foreach(key IN LISTS ARGN)
    file(STRINGS ${UPDATE_KEY_DIR}/${key}.pub key_lines)
    list(GET key_lines 1 public_key)
    list(APPEND keys ${public_key})
  endforeach()
  list(JOIN keys " " BOOTSTRAP_UPDATE_PUBLIC_KEY)
  set(settings_dir ${CMAKE_BINARY_DIR}/settings/${name})
  configure_file(${PROJECT_SOURCE_DIR}/src/shared/update/build_settings.h.in
                 ${settings_dir}/build_settings.h @ONLY)
  update_settings_objects(update_settings_${name} ${settings_dir})
  add_executable(${name} $<TARGET_OBJECTS:client_bootstrap_main>)
  target_link_libraries(${name} PRIVATE client_bootstrap_driver update_settings_${name})
endfunction()

signed_bootstrap(client_bootstrap_signed update)
