# The verdicts' table of cases (unit).
add_executable(report_service_diagnosis_tests ${CMAKE_CURRENT_LIST_DIR}/diagnosis_test.cpp
                                              ${CMAKE_CURRENT_LIST_DIR}/verdict_patterns_test.cpp
                                              ${CMAKE_CURRENT_LIST_DIR}/quality_verdict_test.cpp)
target_link_libraries(report_service_diagnosis_tests PRIVATE report_service_diagnosis GTest::gtest_main)
gtest_discover_tests(report_service_diagnosis_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)

# Incidents across reports: counting rules, and a synthetic set through the
# API on SQLite, the page also read in headless Chromium; the same from the
# running service, Chromium reading the served page (integration).
add_executable(report_service_incidents_tests ${CMAKE_CURRENT_LIST_DIR}/incidents_test.cpp
                                              ${CMAKE_CURRENT_LIST_DIR}/incidents_service_test.cpp
                                              ${CMAKE_CURRENT_LIST_DIR}/../headless_chromium.cpp
                                              ${CMAKE_CURRENT_LIST_DIR}/../service_process.cpp)
target_link_libraries(report_service_incidents_tests PRIVATE report_service_core checker_platform
                                                             GTest::gtest_main)
target_compile_definitions(report_service_incidents_tests PRIVATE
  REPORT_SERVICE_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots"
  REPORT_SERVICE_BINARY="$<TARGET_FILE:quorvel-report-service>")
gtest_discover_tests(report_service_incidents_tests PROPERTIES LABELS integration TIMEOUT 300
                     DISCOVERY_TIMEOUT 60)

# Address owner tables: parsing, overlaps, reloading, their options (unit).
add_executable(report_service_ip_owners_tests ${CMAKE_CURRENT_LIST_DIR}/ip_owners_test.cpp)
target_link_libraries(report_service_ip_owners_tests PRIVATE report_service_core GTest::gtest_main)
gtest_discover_tests(report_service_ip_owners_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)

# scripts/fetch-ip-owners against a stand-in npm (unit: no network).
add_test(NAME fetch_ip_owners
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/fetch_ip_owners_test.sh
                 ${PROJECT_SOURCE_DIR}/scripts/fetch-ip-owners)
set_tests_properties(fetch_ip_owners PROPERTIES LABELS unit TIMEOUT 120)

# Everyday routes through the running service: the support JSON and the page
# in headless Chromium give each its verdict, owners from --ip-owners
# (integration).
add_executable(report_service_verdict_service_tests
               ${CMAKE_CURRENT_LIST_DIR}/verdict_service_test.cpp
               ${CMAKE_CURRENT_LIST_DIR}/../headless_chromium.cpp
               ${CMAKE_CURRENT_LIST_DIR}/../service_process.cpp)
target_link_libraries(report_service_verdict_service_tests PRIVATE report_service_core
                                                                   checker_platform
                                                                   GTest::gtest_main)
target_compile_definitions(report_service_verdict_service_tests PRIVATE
  REPORT_SERVICE_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots"
  REPORT_SERVICE_BINARY="$<TARGET_FILE:quorvel-report-service>")
add_dependencies(report_service_verdict_service_tests quorvel-report-service)
# The listed names' cases run only inside their namespace wrapper
# (ListedNamesFakeDNS): their lookups must reach the test's DNS server alone.
gtest_discover_tests(report_service_verdict_service_tests
                     TEST_FILTER "-ListedNamesThroughTheService.*"
                     PROPERTIES LABELS integration TIMEOUT 300 DISCOVERY_TIMEOUT 60)
add_test(NAME ListedNamesFakeDNS
         COMMAND ${PROJECT_SOURCE_DIR}/tests/support/posix/run_with_fake_dns
                 ${CMAKE_CURRENT_LIST_DIR}/../fixtures/listed_hosts_dns.txt
                 $<TARGET_FILE:report_service_verdict_service_tests>
                 "ListedNamesThroughTheService.*")
set_tests_properties(ListedNamesFakeDNS PROPERTIES LABELS integration SKIP_RETURN_CODE 77
                     TIMEOUT 300)

# The route there read beside the route back, and the stored routes back
# read per target (unit).
add_executable(report_service_return_path_tests ${CMAKE_CURRENT_LIST_DIR}/return_path_test.cpp
                                                ${CMAKE_CURRENT_LIST_DIR}/return_routes_test.cpp)
target_link_libraries(report_service_return_path_tests PRIVATE report_service_diagnosis
                                                               GTest::gtest_main)
gtest_discover_tests(report_service_return_path_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
