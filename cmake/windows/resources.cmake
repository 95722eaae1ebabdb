# checker.exe's version resource and application manifest. The version is
# the program's own (base/version.h); the provider's name is a build
# setting, shown by Explorer as the company.

set(CHECKER_PROVIDER_NAME "Quorvel" CACHE STRING
    "The provider's name in the exe's version resource (printable ASCII, no quotes)")
if(NOT CHECKER_PROVIDER_NAME MATCHES "^[ -~]+$" OR CHECKER_PROVIDER_NAME MATCHES "[\"\\\\]")
  message(FATAL_ERROR "CHECKER_PROVIDER_NAME must be printable ASCII without quotes or "
                      "backslashes, got '${CHECKER_PROVIDER_NAME}'")
endif()
set(CHECKER_PROVIDER_NAME_RC "${CHECKER_PROVIDER_NAME}")

file(STRINGS ${CMAKE_SOURCE_DIR}/base/version.h _version_line
     REGEX "kVersion\\[\\] = \"[0-9]+\\.[0-9]+\\.[0-9]+\"")
if(NOT _version_line MATCHES "\"([0-9]+)\\.([0-9]+)\\.([0-9]+)\"")
  message(FATAL_ERROR "base/version.h: no kVersion of the form A.B.C")
endif()
set(CHECKER_VERSION "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}")
set(CHECKER_VERSION_COMMAS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
set(CHECKER_VERSION_QUAD "${CHECKER_VERSION}.0")
set(CHECKER_PRODUCT_NAME "Quorvel Checker")
set(CHECKER_PRODUCT_DESCRIPTION "Quorvel network checker")

set(_resources ${CMAKE_BINARY_DIR}/resources)
set(CHECKER_MANIFEST_FILE ${_resources}/checker.manifest)
configure_file(${CMAKE_CURRENT_LIST_DIR}/checker.manifest ${CHECKER_MANIFEST_FILE} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/checker.rc.in ${_resources}/checker.rc @ONLY)
enable_language(RC)
target_sources(checker PRIVATE ${_resources}/checker.rc)
# The resource names the manifest by path: a changed manifest rebuilds it.
set_source_files_properties(${_resources}/checker.rc PROPERTIES OBJECT_DEPENDS
                                                                ${CHECKER_MANIFEST_FILE})
