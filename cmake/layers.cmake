# check_includes(TARGET FOLDER FORBIDDEN...): TARGET's build fails while a file under FOLDER
# includes a header from one of the FORBIDDEN folders of src/ (the layers above it). The check
# runs again whenever a file under FOLDER changes or one is added.
function(check_includes target folder)
  set(folder ${PROJECT_SOURCE_DIR}/${folder})
  list(JOIN ARGN "," forbidden)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${folder}/*)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/include-checks)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/include-checks/${target}.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DFORBIDDEN=${forbidden} -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/include_check.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/include_check.cmake
    COMMENT "Checking that ${target} includes no layer above it"
    VERBATIM)
  add_custom_target(${target}_include_check DEPENDS ${stamp})
  add_dependencies(${target} ${target}_include_check)
endfunction()
