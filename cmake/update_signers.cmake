# VTR_UPDATE_SIGNERS: the signer keys whose builds the Windows program takes
# as updates, each the SHA-256 of a public key (DER SubjectPublicKeyInfo) in
# 64 hex digits, separated by ';'. A pin that cannot be read must stop the
# build, not every later update, so it is read and checked here alone, when
# CMake configures (tested on the cases of tests/fixtures/pin_lists.txt), and
# reaches the program as bytes.

# Enough signer pins for a key in use and the one replacing it, with room to
# spare; the program's MAX_SIGNER_PINS is this value.
set(VTR_MAX_SIGNER_PINS 8)

# Sets `out_var` to what is wrong with the list `signers`, or to "".
function(vtr_update_signers_error signers out_var)
  set(error "")
  if(NOT signers STREQUAL "")
    list(LENGTH signers count)
    if(count GREATER VTR_MAX_SIGNER_PINS)
      set(error "${count} pins, at most ${VTR_MAX_SIGNER_PINS}")
    endif()
    # Empty items count too ("a;;b" is a mistake): CMP0007, set by 3.25.
    foreach(pin IN LISTS signers)
      string(LENGTH "${pin}" digits)
      if(NOT error AND (NOT digits EQUAL 64 OR NOT pin MATCHES "^[0-9A-Fa-f]+$"))
        set(error "\"${pin}\" is not 64 hex digits")
      endif()
    endforeach()
  endif()
  set(${out_var} "${error}" PARENT_SCOPE)
endfunction()
