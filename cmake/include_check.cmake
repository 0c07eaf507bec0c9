# Fails when a file under FOLDER includes a header of a layer it must not see.
# Usage: cmake -DFOLDER=<dir> -DFORBIDDEN=<folder>[,<folder>...] [-DSTAMP=<file>] -P include_check.cmake
# A forbidden folder is named as the include writes it ("platform" for "platform/poller.h");
# STAMP is touched when every file passes, so the build runs the check again only on a change.
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED FOLDER OR NOT DEFINED FORBIDDEN)
  message(FATAL_ERROR "include_check.cmake needs FOLDER and FORBIDDEN")
endif()
string(REPLACE "," "|" forbidden "${FORBIDDEN}")
file(GLOB_RECURSE files LIST_DIRECTORIES false "${FOLDER}/*")
list(SORT files)
set(failures "")
foreach(file IN LISTS files)
  if(NOT file MATCHES "\\.(h|hpp|c|cc|cpp|m|mm|in)$")
    continue()
  endif()
  file(STRINGS "${file}" includes
       REGEX "^[ \t]*#[ \t]*(include|import)[ \t]*[\"<](${forbidden})/")
  foreach(line IN LISTS includes)
    string(STRIP "${line}" line)
    string(APPEND failures "\n  ${file}: ${line}")
  endforeach()
endforeach()
if(failures)
  message(FATAL_ERROR "An include from a layer above (${FORBIDDEN}):${failures}")
endif()
if(DEFINED STAMP)
  file(TOUCH "${STAMP}")
endif()
