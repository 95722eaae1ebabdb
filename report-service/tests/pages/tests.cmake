# The pages' tests: HTML text (unit) and the pages in headless Chromium
# against the real service (integration).
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

add_executable(report_service_pages_tests ${CMAKE_CURRENT_LIST_DIR}/pages_test.cpp
                                          ${CMAKE_CURRENT_LIST_DIR}/page_template_test.cpp
                                          ${CMAKE_CURRENT_LIST_DIR}/quality_chart_test.cpp)
target_link_libraries(report_service_pages_tests PRIVATE report_service_core GTest::gtest_main)
# The compiled templates are held to kainjow rendering the same template text.
find_path(KAINJOW_MUSTACHE_INCLUDE_DIR kainjow/mustache.hpp REQUIRED)
target_include_directories(report_service_pages_tests PRIVATE ${REPORT_SERVICE_TEMPLATES_DIR})
target_include_directories(report_service_pages_tests SYSTEM PRIVATE
                           ${KAINJOW_MUSTACHE_INCLUDE_DIR})
gtest_discover_tests(report_service_pages_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)

# Screenshots stay in the build folder for a person to look at.
add_executable(report_service_browser_tests ${CMAKE_CURRENT_LIST_DIR}/pages_browser_test.cpp
                                            ${CMAKE_CURRENT_LIST_DIR}/pages_layout_test.cpp
                                            ${CMAKE_CURRENT_LIST_DIR}/../headless_chromium.cpp
                                            ${CMAKE_CURRENT_LIST_DIR}/../service_process.cpp)
target_link_libraries(report_service_browser_tests PRIVATE report_service_core checker_platform
                                                     GTest::gtest_main)
target_compile_definitions(report_service_browser_tests PRIVATE
  REPORT_SERVICE_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots"
  REPORT_SERVICE_BINARY="$<TARGET_FILE:quorvel-report-service>")
add_dependencies(report_service_browser_tests quorvel-report-service)
gtest_discover_tests(report_service_browser_tests PROPERTIES LABELS integration TIMEOUT 300
                     DISCOVERY_TIMEOUT 60)

# The verdicts and route drawings on the report page (unit).
add_executable(report_service_verdict_page_tests ${CMAKE_CURRENT_LIST_DIR}/verdict_page_test.cpp
                                                 ${CMAKE_CURRENT_LIST_DIR}/return_drawing_test.cpp
                                                 ${CMAKE_CURRENT_LIST_DIR}/isp_summary_test.cpp)
target_link_libraries(report_service_verdict_page_tests PRIVATE report_service_core
                                                                GTest::gtest_main)
gtest_discover_tests(report_service_verdict_page_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)

# The route back on the pages the API serves, from a stored route (unit; the
# API on a SQLite file).
add_executable(report_service_return_page_tests ${CMAKE_CURRENT_LIST_DIR}/report_page_return_test.cpp
                                                ${CMAKE_CURRENT_LIST_DIR}/../service_process.cpp)
target_link_libraries(report_service_return_page_tests PRIVATE report_service_core
                                                               GTest::gtest_main)
target_compile_definitions(report_service_return_page_tests PRIVATE
  REPORT_SERVICE_BINARY="$<TARGET_FILE:quorvel-report-service>")
gtest_discover_tests(report_service_return_page_tests PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
