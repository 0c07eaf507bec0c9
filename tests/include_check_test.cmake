# The layer check of the build (cmake/include_check.cmake, cmake/layers.cmake) against small
# trees written here: each refused include fails it, named by file and line, a tree of allowed
# includes passes, and a folder of sources that no check names fails the configuration.
# Usage: cmake -DCHECK=<include_check.cmake> -DLAYERS=<layers.cmake> -DWORK=<empty folder>
#              -P include_check_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")

# expect(CASE STATUS OUTPUT EXPECTED): EXPECTED is "pass", or a text the failure must show.
function(expect name status output expected)
  if(expected STREQUAL "pass")
    if(NOT status EQUAL 0)
      message(SEND_ERROR "${name}: refused what is allowed:\n${output}")
    endif()
  elseif(status EQUAL 0)
    message(SEND_ERROR "${name}: passed what it must refuse")
  else()
    string(FIND "${output}" "${expected}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${name}: the failure does not show \"${expected}\":\n${output}")
    endif()
  endif()
endfunction()

# run_check(CASE FOLDER FILE CONTENT ALLOW EXPECTED): a project tree whose FOLDER holds FILE
# with CONTENT, beside the folders the includes name, checked with the ALLOW list (commas).
function(run_check name folder file content allow expected)
  set(root "${WORK}/${name}")
  foreach(made src/base src/platform src/shared/http src/shared/update src/client_bootstrap
               server/net tests/support)
    file(MAKE_DIRECTORY "${root}/${made}")
  endforeach()
  file(WRITE "${root}/src/shared/update/update_client.h" "#pragma once\n")
  file(WRITE "${root}/${folder}/${file}" "${content}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DFOLDER=${root}/${folder}
                          -DALLOW=${allow} -P ${CHECK}
                  RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
  expect(${name} "${status}" "${errors}" "${expected}")
endfunction()

set(allowed_tree [[
#include "base/system.h"

#include <string>
#include <openssl/ssl.h>
#include <httplib.h>
#include <zstd.h>
#include "double-conversion/double-to-string.h"
#include "build_settings.h"
// #include "platform/poller.h"
int table[2]; const char* text = "#include \"platform/poller.h\"";
]])
run_check(allowed src/base file.cpp "${allowed_tree}" "base,build_settings.h" pass)
run_check(server_allowed server/net file.cpp "#include \"server/net/x.h\"\n#include \"base/system.h\"\n"
          "base,server/net" pass)

# A folder on the list gives its own files, not its sub-folders'.
run_check(project_folder src/base file.cpp
          "#include \"base/system.h\"\n\n#include \"platform/poller.h\"\n" base
          "src/base/file.cpp:3: #include \"platform/poller.h\": platform is not on the list")
run_check(sub_folder src/base file.cpp "#include \"base/platform/x.h\"\n" base
          "src/base/file.cpp:1: #include \"base/platform/x.h\": base/platform is not on the list")
run_check(angle_brackets src/platform file.mm "#import <client_bootstrap/driver.h>\n"
          "base,platform" "src/platform/file.mm:1: #import <client_bootstrap/driver.h>")
run_check(sub_layer src/shared/http file.h
          "#pragma once\n  #  include \"shared/update/update_client.h\"\n" "base,shared/http"
          "src/shared/http/file.h:2: #  include \"shared/update/update_client.h\"")
run_check(other_server_folder server/net file.cpp "#include \"server/catalog/release_catalog.h\"\n"
          "base,server/net" "server/net/file.cpp:1: #include \"server/catalog/release_catalog.h\"")
run_check(tests_folder src/base file.cpp "#include \"tests/support/temp_dir.h\"\n" base
          "src/base/file.cpp:1: #include \"tests/support/temp_dir.h\"")
run_check(bare_name src/base file.cpp "#include \"build_settings.h\"\n" base
          "src/base/file.cpp:1: #include \"build_settings.h\": a bare quoted name")
# Lines that a list would split or join, before the include, count as one line each.
run_check(dotted_path src/base file.cpp
          "int a[2]; int b;\n\\\n\n#include \"../platform/poller.h\"\n" base
          "src/base/file.cpp:4: #include \"../platform/poller.h\": a path through . or ..")
run_check(dotted_system_path src/base file.cpp "#include <sys/../string.h>\n" base
          "src/base/file.cpp:1: #include <sys/../string.h>: a path through . or ..")
run_check(macro src/base file.cpp "#define WHERE \"platform/poller.h\"\n#include WHERE\n" base
          "src/base/file.cpp:2: #include WHERE: an include through a macro")
run_check(beside_the_file src/shared file.cpp "#include \"update/update_client.h\"\n"
          "base,shared" "src/shared/file.cpp:1: #include \"update/update_client.h\": a path relative")

# The configuration of a project: the check wired to a target, and every folder of sources named.
# run_project(CASE FOLDERS CHECKS EXPECTED): a project with a file a.cpp holding an allowed
# include in each of FOLDERS (a list), the CMake lines CHECKS, and a build of its target.
function(run_project name folders checks expected)
  set(root "${WORK}/${name}")
  foreach(folder IN LISTS folders)
    file(WRITE "${root}/${folder}/a.cpp" "#include <string>\n")
  endforeach()
  file(WRITE "${root}/CMakeLists.txt"
       "cmake_minimum_required(VERSION 3.25)\nproject(layers NONE)\ninclude(${LAYERS})\n"
       "add_custom_target(library ALL)\n${checks}\nrequire_include_checks(src)\n")
  file(COPY ${CHECK} DESTINATION "${root}/cmake")
  execute_process(COMMAND ${CMAKE_COMMAND} -G Ninja -S ${root} -B ${root}/build
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(status EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --build ${root}/build
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  endif()
  expect(${name} "${status}" "${output}" "${expected}")
endfunction()

run_project(every_folder_named "src/base;src/shared/http"
            "check_includes(library src/base ALLOW base)\ncheck_includes(library src/shared/http ALLOW base shared/http)"
            pass)
run_project(new_folder "src/base;src/shared/http;src/shared/model"
            "check_includes(library src/base ALLOW base)\ncheck_includes(library src/shared/http ALLOW base shared/http)"
            "src/shared/model holds sources, but no check_includes call names it")
run_project(folder_named_twice "src/base"
            "check_includes(library src/base ALLOW base)\ncheck_includes(library src/base ALLOW base platform)"
            "src/base is the FOLDER of more than one check_includes call")
# The build runs the check: a refused include fails it.
file(WRITE "${WORK}/build_fails/src/base/b.cpp" "#include \"platform/poller.h\"\n")
file(MAKE_DIRECTORY "${WORK}/build_fails/src/platform")
run_project(build_fails "src/base" "check_includes(library src/base ALLOW base)"
            "src/base/b.cpp:1: #include \"platform/poller.h\": platform is not on the list")
