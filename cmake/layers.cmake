# The layers, enforced by the build: each folder of sources names the folders its files may
# include, and nothing else gets in (cmake/include_check.cmake has the rules).

# check_includes(TARGET FOLDER ALLOW entry...): TARGET's build fails while a file directly in
# FOLDER (a path from the project's root; each sub-folder has a call of its own) includes from a
# project folder that is not on the ALLOW list, which names the folders as the includes write
# them, its own among them, and the bare file names it may include. The check runs again
# whenever a file in FOLDER changes or one is added.
function(check_includes target folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "ALLOW")
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_ALLOW)
    message(FATAL_ERROR "check_includes(${target} ${folder} ...): give the ALLOW list alone")
  endif()
  if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${folder})
    message(FATAL_ERROR "check_includes(${target} ${folder} ...): no folder ${folder}")
  endif()
  get_property(checked GLOBAL PROPERTY BOOTSTRAP_INCLUDE_CHECKED_FOLDERS)
  if(folder IN_LIST checked)
    message(FATAL_ERROR "${folder} is the FOLDER of more than one check_includes call")
  endif()
  set_property(GLOBAL APPEND PROPERTY BOOTSTRAP_INCLUDE_CHECKED_FOLDERS ${folder})

  list(JOIN arg_ALLOW "," allowed)
  file(GLOB files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${PROJECT_SOURCE_DIR}/${folder}/*)
  string(MAKE_C_IDENTIFIER ${folder} name)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/include-checks)
  set(stamp ${CMAKE_BINARY_DIR}/include-checks/${name}.checked)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR}
            -DFOLDER=${PROJECT_SOURCE_DIR}/${folder} -DALLOW=${allowed} -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/include_check.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/include_check.cmake
    COMMENT "Checking the includes of ${folder}"
    VERBATIM)
  add_custom_target(${name}_include_check DEPENDS ${stamp})
  add_dependencies(${target} ${name}_include_check)
endfunction()

# require_include_checks(ROOT...): configuring fails on a folder under a ROOT (a path from the
# project's root) that holds C, C++ or Objective-C sources and is the FOLDER of no
# check_includes call: a new folder is allowed nothing until its library says what it may see.
# Called once every check_includes call has been made.
function(require_include_checks)
  get_property(checked GLOBAL PROPERTY BOOTSTRAP_INCLUDE_CHECKED_FOLDERS)
  foreach(root IN LISTS ARGN)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE
         ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${root}/*)
    list(FILTER sources INCLUDE REGEX "\\.(h|hpp|c|cc|cpp|m|mm|in)$")
    set(folders "")
    foreach(source IN LISTS sources)
      get_filename_component(folder ${source} DIRECTORY)
      list(APPEND folders ${folder})
    endforeach()
    list(REMOVE_DUPLICATES folders)
    list(SORT folders)
    foreach(folder IN LISTS folders)
      if(NOT folder IN_LIST checked)
        message(FATAL_ERROR "${folder} holds sources, but no check_includes call names it: "
                            "give its library the list of folders it may include")
      endif()
    endforeach()
  endforeach()
endfunction()
