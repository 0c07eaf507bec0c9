# Fails when a file directly in FOLDER includes what its library may not see.
# Usage: cmake -DROOT=<project root> -DFOLDER=<dir> -DALLOW=<entry>[,<entry>...] [-DSTAMP=<file>]
#              -P include_check.cmake
# An entry of ALLOW is a folder as the include writes it ("base", "shared/http", "server/net"),
# whose files directly in it may be included, or a bare file name ("build_settings.h"). The
# project's folders are those an include may reach from the two include roots, ROOT and
# ROOT/src: src, server, tests, bench, fuzz, tools, and every folder in src. An include fails
#   - when its path starts with a project folder and its folder is not on the list,
#   - when it is a bare quoted name that is not on the list,
#   - when a path relative to the including file reaches a file (a quoted include finds it there
#     before any include root),
#   - when a component of its path is "." or "..",
#   - when it names no path at all (an include through a macro).
# Other includes are of system headers and pass. Each failure names the file, the line and the
# include as written. STAMP is touched when every file passes, so that the build runs the check
# again only on a change.
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED ROOT OR NOT DEFINED FOLDER OR NOT DEFINED ALLOW)
  message(FATAL_ERROR "include_check.cmake needs ROOT, FOLDER and ALLOW")
endif()
string(REPLACE "," ";" allowed "${ALLOW}")

set(project_folders src server tests bench fuzz tools)
file(GLOB src_entries LIST_DIRECTORIES true "${ROOT}/src/*")
foreach(entry IN LISTS src_entries)
  if(IS_DIRECTORY "${entry}")
    get_filename_component(name "${entry}" NAME)
    list(APPEND project_folders "${name}")
  endif()
endforeach()

# include_failure(OUT FILE PATH BRACKET): why the include of PATH (in "" or <>, BRACKET) from
# FILE is refused, or empty when it is allowed.
function(include_failure out file path bracket)
  set(${out} "" PARENT_SCOPE)
  if(path MATCHES "(^|/)\\.\\.?(/|$)")
    set(${out} "a path through . or .." PARENT_SCOPE)
    return()
  endif()
  get_filename_component(here "${file}" DIRECTORY)
  if(bracket STREQUAL "\"" AND EXISTS "${here}/${path}")
    set(${out} "a path relative to the including file" PARENT_SCOPE)
    return()
  endif()
  if(NOT path MATCHES "/")
    if(bracket STREQUAL "\"" AND NOT path IN_LIST allowed)
      set(${out} "a bare quoted name that is not on the list" PARENT_SCOPE)
    endif()
    return()
  endif()
  string(REGEX REPLACE "/.*" "" first "${path}")
  get_filename_component(folder "${path}" DIRECTORY)
  if(first IN_LIST project_folders AND NOT folder IN_LIST allowed)
    set(${out} "${folder} is not on the list" PARENT_SCOPE)
  endif()
endfunction()

# check_file(FILE): appends FILE's refused includes to failures.
function(check_file file)
  file(READ "${file}" text)
  # One list element a line: the characters that a list gives a meaning of its own are put
  # aside first, and given back in what is shown.
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "[" "<open>" text "${text}")
  string(REPLACE "]" "<close>" text "${text}")
  string(REPLACE "\n" "\n;" lines "${text}")
  file(RELATIVE_PATH shown "${ROOT}" "${file}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(NOT line MATCHES "^[ \t]*#[ \t]*(include|include_next|import)([^A-Za-z0-9_]|$)")
      continue()
    endif()
    string(STRIP "${line}" written)
    string(REPLACE "<semicolon>" ";" written "${written}")
    string(REPLACE "<open>" "[" written "${written}")
    string(REPLACE "<close>" "]" written "${written}")
    if(written MATCHES "^#[ \t]*[a-z_]+[ \t]*\"([^\"]+)\"")
      include_failure(reason "${file}" "${CMAKE_MATCH_1}" "\"")
    elseif(written MATCHES "^#[ \t]*[a-z_]+[ \t]*<([^>]+)>")
      include_failure(reason "${file}" "${CMAKE_MATCH_1}" "<")
    else()
      set(reason "an include through a macro")
    endif()
    if(reason)
      string(APPEND failures "\n  ${shown}:${number}: ${written}: ${reason}")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

file(GLOB files LIST_DIRECTORIES false "${FOLDER}/*")
list(SORT files)
set(failures "")
foreach(file IN LISTS files)
  if(file MATCHES "\\.(h|hpp|c|cc|cpp|m|mm|in)$")
    check_file("${file}")
  endif()
endforeach()
if(failures)
  file(RELATIVE_PATH shown "${ROOT}" "${FOLDER}")
  string(REPLACE "," ", " allowed_text "${ALLOW}")
  message(FATAL_ERROR "Includes that ${shown} may not make (it may include ${allowed_text}):"
                      "${failures}")
endif()
if(DEFINED STAMP)
  file(TOUCH "${STAMP}")
endif()
