# VTR_RUNTIME_FILES: a file in the form that sha256sum writes ("<64 hex
# digits>  <name>" or "<64 hex digits> *<name>", one a line) that pins each of
# the four runtime files the program fetches and runs. A list that cannot be
# read must stop the build, not every later start of the program, so it is
# read and checked here alone, when CMake configures (tested on the cases of
# tests/fixtures/pin_lists.txt), and reaches the program as bytes.

# The four names, in the order of the program's numbered messages, from the
# one list that the scripts and the information page read too; the unit
# tests hold RUNTIME_FILE_NAMES in src/provisioning/runtime_files.cpp to it.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/runtime_file_names.txt)
endif()
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/runtime_file_names.txt VTR_RUNTIME_FILE_NAMES)

# Sets `out_var` to what is wrong with the list text `text`, or to "".
function(vtr_runtime_files_error text out_var)
  set(error "")
  set(seen "")
  # One item per line; a ';' in the text must not split it.
  string(REPLACE ";" "\\;" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(error)
      break()
    endif()
    if(NOT line MATCHES "^([^ ]*) [ *](.*)$")
      set(error "line ${number} is not \"<sha256>  <name>\": \"${line}\"")
      break()
    endif()
    set(hash "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    string(LENGTH "${hash}" digits)
    if(NOT digits EQUAL 64 OR NOT hash MATCHES "^[0-9A-Fa-f]+$")
      set(error "line ${number}: \"${hash}\" is not 64 hex digits")
    elseif(NOT name IN_LIST VTR_RUNTIME_FILE_NAMES)
      string(REPLACE ";" ", " known "${VTR_RUNTIME_FILE_NAMES}")
      set(error "line ${number}: \"${name}\" is none of ${known}")
    elseif(name IN_LIST seen)
      set(error "line ${number}: \"${name}\" is named twice")
    endif()
    list(APPEND seen "${name}")
  endforeach()
  if(NOT error)
    foreach(name IN LISTS VTR_RUNTIME_FILE_NAMES)
      if(NOT name IN_LIST seen)
        set(error "\"${name}\" is missing")
        break()
      endif()
    endforeach()
  endif()
  set(${out_var} "${error}" PARENT_SCOPE)
endfunction()

# Reads the list file `path` into `out_var`, stopping the configure with what
# is wrong when it is not a valid list: the digests, 64 hex digits each, in
# the order of VTR_RUNTIME_FILE_NAMES. An empty path gives "": no pins.
function(vtr_read_runtime_files path out_var)
  set(text "")
  if(NOT path STREQUAL "")
    if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
      message(FATAL_ERROR "VTR_RUNTIME_FILES: \"${path}\" is no file")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
    file(READ "${path}" text)
    vtr_runtime_files_error("${text}" error)
    if(error)
      message(FATAL_ERROR "VTR_RUNTIME_FILES: ${path}: ${error}")
    endif()
  endif()
  set(digests "")
  foreach(name IN LISTS VTR_RUNTIME_FILE_NAMES)
    if(NOT text STREQUAL "")
      string(REGEX MATCH "(^|\n)([0-9A-Fa-f]+) [ *]${name}(\n|$)" line "${text}")
      list(APPEND digests "${CMAKE_MATCH_2}")
    endif()
  endforeach()
  set(${out_var} "${digests}" PARENT_SCOPE)
endfunction()

# Sets `out_var` to the C initializer of the SHA-256 digests `digests` (a
# list of 64 hex digits each): "{0x..,...},{...}", "" for none.
function(vtr_digest_bytes digests out_var)
  set(items "")
  foreach(digest IN LISTS digests)
    string(TOLOWER "${digest}" digest)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${digest}")
    string(REGEX REPLACE ",$" "" bytes "${bytes}")
    list(APPEND items "{${bytes}}")
  endforeach()
  list(JOIN items "," joined)
  set(${out_var} "${joined}" PARENT_SCOPE)
endfunction()
