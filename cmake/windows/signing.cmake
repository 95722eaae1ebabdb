# Optional Authenticode signature of the shipped exe with osslsigncode
# (SHA-256). Given a certificate and key, the build writes
# checker-signed.exe beside checker-stripped.exe. The key's password is read
# from a file by osslsigncode itself (-readpass), so it never appears on a
# command line, in the build files or in the cache.

set(CHECKER_SIGN_CERT "" CACHE FILEPATH "Code-signing certificate chain (PEM or DER); empty: no signing")
set(CHECKER_SIGN_KEY "" CACHE FILEPATH "Private key of CHECKER_SIGN_CERT (PEM or DER)")
set(CHECKER_SIGN_PASSWORD_FILE "" CACHE FILEPATH
    "File holding the key's password (first line); empty: the key has none")
set(CHECKER_SIGN_TIMESTAMP_URL "" CACHE STRING
    "RFC 3161 time-stamping service, so the signature outlives the certificate")

if(CHECKER_SIGN_CERT OR CHECKER_SIGN_KEY)
  if(NOT CHECKER_SIGN_CERT OR NOT CHECKER_SIGN_KEY)
    message(FATAL_ERROR "give both CHECKER_SIGN_CERT and CHECKER_SIGN_KEY to sign checker.exe")
  endif()
  foreach(_file IN ITEMS "${CHECKER_SIGN_CERT}" "${CHECKER_SIGN_KEY}" "${CHECKER_SIGN_PASSWORD_FILE}")
    if(_file AND NOT EXISTS "${_file}")
      message(FATAL_ERROR "signing: ${_file} does not exist")
    endif()
  endforeach()
  find_program(CHECKER_OSSLSIGNCODE osslsigncode REQUIRED)
  set(_sign_args -h sha256 -n "${CHECKER_PRODUCT_NAME}" -certs "${CHECKER_SIGN_CERT}"
                 -key "${CHECKER_SIGN_KEY}")
  if(CHECKER_SIGN_PASSWORD_FILE)
    list(APPEND _sign_args -readpass "${CHECKER_SIGN_PASSWORD_FILE}")
  endif()
  if(CHECKER_SIGN_TIMESTAMP_URL)
    list(APPEND _sign_args -ts "${CHECKER_SIGN_TIMESTAMP_URL}")
  endif()
  add_custom_command(TARGET checker POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E rm -f ${CMAKE_BINARY_DIR}/checker-signed.exe
                     COMMAND ${CHECKER_OSSLSIGNCODE} sign ${_sign_args}
                             -in ${CMAKE_BINARY_DIR}/checker-stripped.exe
                             -out ${CMAKE_BINARY_DIR}/checker-signed.exe
                     BYPRODUCTS ${CMAKE_BINARY_DIR}/checker-signed.exe
                     VERBATIM)
endif()
