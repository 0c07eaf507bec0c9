# The layer check of the build (cmake/include_check.cmake) against small trees written here:
# each upward include fails it and is named, a tree of allowed includes passes.
# Usage: cmake -DCHECK=<include_check.cmake> -DWORK=<empty folder> -P include_check_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")

# run_check(CASE FILE CONTENT EXPECTED): a base/ folder whose one FILE holds CONTENT, checked
# against the layers above base; EXPECTED is "pass", or a text the failure must show.
function(run_check name file content expected)
  set(folder "${WORK}/${name}/base")
  file(WRITE "${folder}/${file}" "${content}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder}
                          -DFORBIDDEN=platform,shared,client_bootstrap -P ${CHECK}
                  RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
  if(expected STREQUAL "pass")
    if(NOT status EQUAL 0)
      message(SEND_ERROR "${name}: the check failed on allowed includes:\n${errors}")
    endif()
  elseif(status EQUAL 0)
    message(SEND_ERROR "${name}: the check passed an upward include")
  else()
    string(FIND "${errors}" "${expected}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${name}: the failure does not name \"${expected}\":\n${errors}")
    endif()
  endif()
endfunction()

run_check(own_layer file.cpp "#include \"base/system.h\"\n#include <string>\n" pass)
run_check(namesake file.h "#include \"base/platform/x.h\"\n// #include \"platform/poller.h\"\n" pass)
run_check(platform file.cpp "#include \"base/system.h\"\n#include \"platform/poller.h\"\n"
          "file.cpp: #include \"platform/poller.h\"")
run_check(update_library file.h "  #  include \"shared/update/update_client.h\"\n"
          "file.h: #  include \"shared/update/update_client.h\"")
run_check(program file.cpp "#import <client_bootstrap/driver.h>\n" "#import <client_bootstrap/driver.h>")
run_check(objective_c file.mm "#include \"platform/message_box.h\"\n" "file.mm: #include")
