# The verdicts' table of cases (unit).
add_executable(report_service_diagnosis_tests ${CMAKE_CURRENT_LIST_DIR}/diagnosis_test.cpp)
target_link_libraries(report_service_diagnosis_tests PRIVATE report_service_core GTest::gtest_main)
gtest_discover_tests(report_service_diagnosis_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
