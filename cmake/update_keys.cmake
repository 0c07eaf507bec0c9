# check_update_keys(VARIABLE): fails the configure step, naming the key at fault, unless the
# value of VARIABLE is empty or a list of minisign public keys, the base64 line of each key's
# .pub file, separated by spaces, no two with the same key id (a signature names its key by
# that id alone). The order of the list is the order of the keys' generations (docs/keys.md).
function(check_update_keys variable)
  set(value "${${variable}}")
  if(value STREQUAL "")
    return()
  endif()
  # Nothing but base64 and spaces, which also keeps CMake's list separator out of the keys.
  if(NOT value MATCHES "^[A-Za-z0-9+/ ]*$")
    message(FATAL_ERROR "${variable} holds a character that is neither base64 nor a space: "
            "give the base64 line of each minisign public key, separated by spaces")
  endif()
  string(REGEX MATCHALL "[^ ]+" keys "${value}")
  list(LENGTH keys count)
  if(count EQUAL 0)
    message(FATAL_ERROR "${variable} holds no key: give the base64 line of each minisign "
            "public key, separated by spaces")
  endif()
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(ids "")
  set(place 0)
  foreach(key IN LISTS keys)
    math(EXPR place "${place} + 1")
    # 42 bytes in base64: "Ed" (hence "RW" and one of "QRST"), the key id and the Ed25519 key.
    string(LENGTH "${key}" length)
    if(NOT (length EQUAL 56 AND key MATCHES "^RW[QRST][A-Za-z0-9+/]+$"))
      message(FATAL_ERROR "${variable}: key ${place} of ${count}, \"${key}\", is not the base64 "
              "line of a minisign public key (the keys are separated by spaces)")
    endif()
    # The key id is bytes 2 to 9: the first 13 characters and the top two bits of the 14th.
    string(SUBSTRING "${key}" 0 13 head)
    string(SUBSTRING "${key}" 13 1 next)
    string(FIND "${alphabet}" "${next}" bits)
    math(EXPR bits "${bits} / 16")
    list(FIND ids "${head}${bits}" earlier)
    if(NOT earlier EQUAL -1)
      math(EXPR earlier "${earlier} + 1")
      message(FATAL_ERROR "${variable}: keys ${earlier} and ${place} have the same key id; "
              "list each key once")
    endif()
    list(APPEND ids "${head}${bits}")
  endforeach()
endfunction()
