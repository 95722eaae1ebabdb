# The verdicts' table of cases (unit).
add_executable(report_service_diagnosis_tests ${CMAKE_CURRENT_LIST_DIR}/diagnosis_test.cpp)
target_link_libraries(report_service_diagnosis_tests PRIVATE report_service_core GTest::gtest_main)
gtest_discover_tests(report_service_diagnosis_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)

# The verdicts and route drawings on the report page (unit).
add_executable(report_service_verdict_page_tests ${CMAKE_CURRENT_LIST_DIR}/verdict_page_test.cpp)
target_link_libraries(report_service_verdict_page_tests PRIVATE report_service_core
                                                                GTest::gtest_main)
gtest_discover_tests(report_service_verdict_page_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
