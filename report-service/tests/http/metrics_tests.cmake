# The service's own metrics and the downloads listing (unit; the API on a
# SQLite file, files in a temporary folder).
add_executable(report_service_metrics_tests ${CMAKE_CURRENT_LIST_DIR}/service_metrics_test.cpp
                                            ${CMAKE_CURRENT_LIST_DIR}/download_index_test.cpp
                                            ${CMAKE_CURRENT_LIST_DIR}/../service_process.cpp)
target_link_libraries(report_service_metrics_tests PRIVATE report_service_core GTest::gtest_main)
gtest_discover_tests(report_service_metrics_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
target_compile_definitions(report_service_metrics_tests PRIVATE
  REPORT_SERVICE_BINARY="$<TARGET_FILE:quorvel-report-service>")

# The support list through the API on SQLite: filters, pages, refusals (unit).
add_executable(report_service_support_list_tests ${CMAKE_CURRENT_LIST_DIR}/support_list_test.cpp
                                                 ${CMAKE_CURRENT_LIST_DIR}/../service_process.cpp)
target_link_libraries(report_service_support_list_tests PRIVATE report_service_core
                                                                GTest::gtest_main)
target_compile_definitions(report_service_support_list_tests PRIVATE
  REPORT_SERVICE_BINARY="$<TARGET_FILE:quorvel-report-service>")
gtest_discover_tests(report_service_support_list_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)

# The support list's lag filter through the running service, on SQLite and
# on a PostgreSQL server of the test's own (integration).
add_executable(report_service_lag_search_tests ${CMAKE_CURRENT_LIST_DIR}/lag_search_test.cpp
                                               ${CMAKE_CURRENT_LIST_DIR}/../service_process.cpp)
target_link_libraries(report_service_lag_search_tests PRIVATE report_postgres_server
                                                              GTest::gtest_main)
target_compile_definitions(report_service_lag_search_tests PRIVATE
  REPORT_SERVICE_BINARY="$<TARGET_FILE:quorvel-report-service>")
add_dependencies(report_service_lag_search_tests quorvel-report-service)
gtest_discover_tests(report_service_lag_search_tests PROPERTIES LABELS integration
                     DISCOVERY_TIMEOUT 60 TIMEOUT 300)
