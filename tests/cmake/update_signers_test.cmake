# The configure-time check of VTR_UPDATE_SIGNERS, on a table of lists:
#   cmake -P tests/cmake/update_signers_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/update_signers.cmake)

set(a "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF")
set(b "f00df00df00df00df00df00df00df00df00df00df00df00df00df00df00df00d")
string(SUBSTRING "${a}" 1 -1 a63)
string(SUBSTRING "${a}" 0 63 a_start)

set(good "" "${a}" "${a}\;${b}" "${a}\;${b}\;${a}\;${b}\;${a}\;${b}\;${a}\;${b}")
set(bad
  "${a63}" "${a}0" "${a_start}g" " ${a63}" "0x${a}" "${a}," "${a}\;" "\;${a}"
  "${a}\;\;${b}" "${a}\;${a63}" "\;"
  "${a}\;${b}\;${a}\;${b}\;${a}\;${b}\;${a}\;${b}\;${a}")

foreach(signers IN LISTS good)
  vtr_update_signers_error("${signers}" error)
  if(error)
    message(SEND_ERROR "refused \"${signers}\": ${error}")
  endif()
endforeach()
foreach(signers IN LISTS bad)
  vtr_update_signers_error("${signers}" error)
  if(NOT error)
    message(SEND_ERROR "accepted \"${signers}\"")
  endif()
endforeach()
