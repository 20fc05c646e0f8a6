# Throwaway signing keys for the signature tests, made when CMake configures
# into the build folder (no private key is ever part of the sources): a CA and
# two code-signing certificates it issued, "pinned" and "other", and three
# more certificates for the pinned key: "selfmade" (self-signed, no CA),
# "expired" (valid in 2020 alone) and "future" (valid from 2090). Sets
# TEST_SIGNING_DIR and TEST_SIGNER_PIN, the SHA-256 of the pinned key's DER
# SubjectPublicKeyInfo, which the pinned test build is compiled with. Two
# weak keys with self-made certificates, "weak1024" (a 1024-bit modulus) and
# "weak3" (public exponent 3), are pinned too (TEST_WEAK_PINS), so that the
# program shows it refuses them even so.
find_program(OPENSSL_PROGRAM openssl REQUIRED)
set(TEST_SIGNING_DIR ${CMAKE_CURRENT_BINARY_DIR}/signing)

function(vtr_signing_step)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${TEST_SIGNING_DIR}
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "making the test signing keys: ${ARGN}\n${errors}")
  endif()
endfunction()

if(NOT EXISTS ${TEST_SIGNING_DIR}/future.pem)
  file(MAKE_DIRECTORY ${TEST_SIGNING_DIR})
  file(WRITE ${TEST_SIGNING_DIR}/ca.ext
       "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
  file(WRITE ${TEST_SIGNING_DIR}/signer.ext
       "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
       "extendedKeyUsage=codeSigning\n")
  vtr_signing_step(${OPENSSL_PROGRAM} req -new -newkey rsa:2048 -nodes -keyout ca.key
                   -subj "/CN=VTR test CA" -out ca.csr)
  vtr_signing_step(${OPENSSL_PROGRAM} x509 -req -in ca.csr -signkey ca.key -days 3650
                   -extfile ca.ext -out ca.crt)
  set(serial 1)
  foreach(signer pinned other)
    vtr_signing_step(${OPENSSL_PROGRAM} req -new -newkey rsa:2048 -nodes -keyout ${signer}.key
                     -subj "/CN=VTR test publisher ${signer}" -out ${signer}.csr)
    vtr_signing_step(${OPENSSL_PROGRAM} x509 -req -in ${signer}.csr -CA ca.crt -CAkey ca.key
                     -set_serial ${serial} -days 3650 -extfile signer.ext -out ${signer}.crt)
    # What osslsigncode takes as -certs: the signer, then its CA.
    file(READ ${TEST_SIGNING_DIR}/${signer}.crt leaf)
    file(READ ${TEST_SIGNING_DIR}/ca.crt ca)
    file(WRITE ${TEST_SIGNING_DIR}/${signer}.pem "${leaf}${ca}")
    math(EXPR serial "${serial} + 1")
  endforeach()
  vtr_signing_step(${OPENSSL_PROGRAM} req -new -x509 -key pinned.key -subj "/CN=VTR test publisher selfmade"
                   -days 3650 -addext "extendedKeyUsage=codeSigning" -out selfmade.pem)
  # Dates in the past and the future need the CA tool, and its records.
  file(WRITE ${TEST_SIGNING_DIR}/ca.cnf
       "[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\nnew_certs_dir = .\nserial = serial\n"
       "default_md = sha256\npolicy = any\nunique_subject = no\n[any]\ncommonName = supplied\n")
  file(WRITE ${TEST_SIGNING_DIR}/index.txt "")
  file(WRITE ${TEST_SIGNING_DIR}/serial "10\n")
  foreach(dated "expired;20200101000000Z;20210101000000Z" "future;20900101000000Z;20910101000000Z")
    list(GET dated 0 signer)
    list(GET dated 1 start)
    list(GET dated 2 end)
    vtr_signing_step(${OPENSSL_PROGRAM} req -new -key pinned.key -subj "/CN=VTR test publisher ${signer}"
                     -out ${signer}.csr)
    vtr_signing_step(${OPENSSL_PROGRAM} ca -batch -config ca.cnf -cert ca.crt -keyfile ca.key -notext
                     -startdate ${start} -enddate ${end} -extfile signer.ext -in ${signer}.csr -out ${signer}.crt)
    file(READ ${TEST_SIGNING_DIR}/${signer}.crt leaf)
    file(WRITE ${TEST_SIGNING_DIR}/${signer}.pem "${leaf}${ca}")
  endforeach()
endif()

if(NOT EXISTS ${TEST_SIGNING_DIR}/weak3.pem)
  vtr_signing_step(${OPENSSL_PROGRAM} genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out weak1024.key)
  vtr_signing_step(${OPENSSL_PROGRAM} genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048
                   -pkeyopt rsa_keygen_pubexp:3 -out weak3.key)
  foreach(signer weak1024 weak3)
    vtr_signing_step(${OPENSSL_PROGRAM} req -new -x509 -key ${signer}.key -subj "/CN=VTR test publisher ${signer}"
                     -days 3650 -addext "extendedKeyUsage=codeSigning" -out ${signer}.pem)
  endforeach()
endif()
set(TEST_WEAK_PINS "")
foreach(signer weak1024 weak3)
  vtr_signing_step(${OPENSSL_PROGRAM} pkey -in ${signer}.key -pubout -outform DER -out ${signer}.pub.der)
  file(SHA256 ${TEST_SIGNING_DIR}/${signer}.pub.der pin)
  list(APPEND TEST_WEAK_PINS ${pin})
endforeach()

# The pin, computed as docs/updates-and-trust.md tells a publisher to.
vtr_signing_step(${OPENSSL_PROGRAM} x509 -in pinned.crt -pubkey -noout -out pinned.pub.pem)
vtr_signing_step(${OPENSSL_PROGRAM} pkey -pubin -in pinned.pub.pem -outform DER -out pinned.pub.der)
file(SHA256 ${TEST_SIGNING_DIR}/pinned.pub.der TEST_SIGNER_PIN)
