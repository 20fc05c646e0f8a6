# The configure-time checks of VTR_RUNTIME_FILES and VTR_UPDATE_SIGNERS on the
# cases of tests/fixtures/pin_lists.txt, which the program's unit tests read
# too, so that CMake and the program judge a list alike:
#   cmake -DKIND=runtime_files|signers -P tests/cmake/pin_lists_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/pin_lists.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/runtime_files.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/update_signers.cmake)

vtr_pin_cases("${KIND}" case)
if(case_count EQUAL 0)
  message(FATAL_ERROR "no cases of kind \"${KIND}\"")
endif()
math(EXPR last "${case_count} - 1")
foreach(i RANGE ${last})
  if(KIND STREQUAL "signers")
    vtr_update_signers_error("${case_${i}_text}" error)
  else()
    vtr_runtime_files_error("${case_${i}_text}" error)
  endif()
  if(case_${i}_good AND error)
    message(SEND_ERROR "refused ${case_${i}_what}: ${error}")
  elseif(NOT case_${i}_good AND NOT error)
    message(SEND_ERROR "accepted ${case_${i}_what}")
  endif()
endforeach()
message(STATUS "${case_count} cases of ${KIND}")
