# Build-time settings of the checker: read at configure time only and compiled
# in. The program reads no options, files or environment of its own.

set(CHECKER_API_BASE "" CACHE STRING "Report service base address, no trailing slash")
set(CHECKER_HMAC_SECRET "" CACHE STRING "Key shared with the probe responders: exactly 32 printable ASCII characters")
set(CHECKER_ADDRESS_ECHO_URLS "https://api.ipify.org;https://icanhazip.com"
    CACHE STRING "The two address-echo services, ';'-separated, tried in order")
option(CHECKER_REQUIRE_HTTPS "Refuse a report service address that is not https" OFF)

if(CHECKER_API_BASE STREQUAL "")
  message(FATAL_ERROR "CHECKER_API_BASE is not set: give the report service base address, "
                      "e.g. -DCHECKER_API_BASE=https://reports.example.net")
endif()
if(NOT CHECKER_API_BASE MATCHES "^https?://[^/]")
  message(FATAL_ERROR "CHECKER_API_BASE must be an http:// or https:// address, got '${CHECKER_API_BASE}'")
endif()
if(CHECKER_API_BASE MATCHES "/$")
  message(FATAL_ERROR "CHECKER_API_BASE must not end in '/': '${CHECKER_API_BASE}'")
endif()
if(CHECKER_REQUIRE_HTTPS AND NOT CHECKER_API_BASE MATCHES "^https://")
  message(FATAL_ERROR "CHECKER_REQUIRE_HTTPS is ON but CHECKER_API_BASE is not https: '${CHECKER_API_BASE}'")
endif()

string(LENGTH "${CHECKER_HMAC_SECRET}" _secret_length)
if(_secret_length EQUAL 0)
  message(FATAL_ERROR "CHECKER_HMAC_SECRET is not set. It has no default: pass the key shared "
                      "with the probe responders, exactly 32 printable ASCII characters, with "
                      "-DCHECKER_HMAC_SECRET=... at configure time.")
endif()
if(NOT _secret_length EQUAL 32 OR NOT CHECKER_HMAC_SECRET MATCHES "^[ -~]+$")
  # The value itself is never echoed: it is a secret.
  message(FATAL_ERROR "CHECKER_HMAC_SECRET must be exactly 32 printable ASCII characters "
                      "(got ${_secret_length} characters).")
endif()

list(LENGTH CHECKER_ADDRESS_ECHO_URLS _echo_count)
if(NOT _echo_count EQUAL 2)
  message(FATAL_ERROR "CHECKER_ADDRESS_ECHO_URLS must name exactly two addresses separated by ';'")
endif()
list(GET CHECKER_ADDRESS_ECHO_URLS 0 _echo1)
list(GET CHECKER_ADDRESS_ECHO_URLS 1 _echo2)
foreach(_url IN ITEMS "${_echo1}" "${_echo2}")
  if(NOT _url MATCHES "^https?://[^/]")
    message(FATAL_ERROR "CHECKER_ADDRESS_ECHO_URLS: '${_url}' is not an http(s) address")
  endif()
endforeach()

# A C++ string literal of any text: every byte as its own hex escape, so no
# character of the value can end the literal or form a trigraph.
function(checker_cxx_literal out text)
  string(HEX "${text}" _hex)
  string(LENGTH "${_hex}" _n)
  set(_literal "")
  if(_n GREATER 0)
    math(EXPR _last "${_n} - 2")
    foreach(_i RANGE 0 ${_last} 2)
      string(SUBSTRING "${_hex}" ${_i} 2 _byte)
      string(APPEND _literal "\"\\x${_byte}\"")
    endforeach()
  else()
    set(_literal "\"\"")
  endif()
  set(${out} "${_literal}" PARENT_SCOPE)
endfunction()

checker_cxx_literal(CHECKER_API_BASE_LITERAL "${CHECKER_API_BASE}")
checker_cxx_literal(CHECKER_HMAC_SECRET_LITERAL "${CHECKER_HMAC_SECRET}")
checker_cxx_literal(CHECKER_ECHO_URL1_LITERAL "${_echo1}")
checker_cxx_literal(CHECKER_ECHO_URL2_LITERAL "${_echo2}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
