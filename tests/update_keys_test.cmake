# The configure step's check of BOOTSTRAP_UPDATE_PUBLIC_KEY (cmake/update_keys.cmake) against
# lists made of real minisign keys: every malformed list fails it, naming what is wrong, and
# every well-formed one passes.
# Usage: cmake -DCHECK=<update_keys.cmake> -DKEY_DIR=<folder of update.pub, update-2.pub>
#              -DWORK=<empty folder> -P update_keys_test.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")

file(STRINGS "${KEY_DIR}/update.pub" lines)
list(GET lines 0 comment)
list(GET lines 1 first)
file(STRINGS "${KEY_DIR}/update-2.pub" lines)
list(GET lines 1 second)

# run_check(CASE VALUE EXPECTED): the check of VALUE in a configure script of its own; EXPECTED
# is "pass", or a text the failure must show.
function(run_check name value expected)
  set(script "${WORK}/${name}.cmake")
  file(WRITE "${script}" "include(\"${CHECK}\")\ncheck_update_keys(KEYS)\n")
  execute_process(COMMAND ${CMAKE_COMMAND} "-DKEYS=${value}" -P ${script}
                  RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
  if(expected STREQUAL "pass")
    if(NOT status EQUAL 0)
      message(SEND_ERROR "${name}: the check refused a well-formed list:\n${errors}")
    endif()
  elseif(status EQUAL 0)
    message(SEND_ERROR "${name}: the check passed a malformed list")
  else()
    string(REPLACE "\n" " " errors "${errors}")
    string(REGEX REPLACE "  +" " " errors "${errors}")
    string(FIND "${errors}" "${expected}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "${name}: the failure does not say \"${expected}\":\n${errors}")
    endif()
  endif()
endfunction()

# The key with its 14th character, the last that holds key id bits (its top two), replaced.
function(with_character_13 key character out)
  string(SUBSTRING "${key}" 0 13 head)
  string(SUBSTRING "${key}" 14 -1 tail)
  set(${out} "${head}${character}${tail}" PARENT_SCOPE)
endfunction()
string(SUBSTRING "${first}" 0 55 first_cut)
string(SUBSTRING "${first}" 3 -1 after_algorithm)
# Another key of the same id: one of the Ed25519 key's characters changed.
string(SUBSTRING "${first}" 0 20 head)
string(SUBSTRING "${first}" 20 1 character_20)
string(SUBSTRING "${first}" 21 -1 tail)
if(character_20 STREQUAL "A")
  set(first_other_key "${head}B${tail}")
else()
  set(first_other_key "${head}A${tail}")
endif()
with_character_13("${first}" "A" id_bits_00_low_0)
with_character_13("${first}" "P" id_bits_00_low_15)
with_character_13("${first}" "Q" id_bits_01_low_0)

run_check(none "" pass)
run_check(one_key "${first}" pass)
run_check(two_keys "${first} ${second}" pass)
run_check(spaces_around "  ${first}   ${second} " pass)
run_check(key_ids_apart_in_their_last_bits "${id_bits_00_low_0} ${id_bits_01_low_0}" pass)
run_check(only_spaces "   " "holds no key")
run_check(line_feed "${first}\n${second}" "neither base64 nor a space")
run_check(semicolon "${first};${second}" "neither base64 nor a space")
run_check(whole_key_file "${comment} ${first}" "neither base64 nor a space")
run_check(cut_short "${first} ${first_cut}"
          "key 2 of 2, \"${first_cut}\", is not the base64 line of a minisign public key")
run_check(not_ed25519 "RWA${after_algorithm}"
          "key 1 of 1, \"RWA${after_algorithm}\", is not the base64 line")
run_check(twice "${second} ${first} ${first}" "keys 2 and 3 have the same key id")
run_check(same_id_other_key "${first} ${second} ${first_other_key}"
          "keys 1 and 3 have the same key id")
run_check(same_id_apart_below_its_last_bits "${id_bits_00_low_0} ${id_bits_00_low_15}"
          "keys 1 and 2 have the same key id")
