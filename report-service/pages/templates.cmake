# The page templates are compiled into the service as string literals, so it
# runs from any folder. Included by this folder's CMakeLists.txt once
# report_service_pages exists.
file(GLOB REPORT_SERVICE_TEMPLATES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/templates/*.mustache)
set(REPORT_SERVICE_TEMPLATES_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)
set(REPORT_SERVICE_TEMPLATES_HEADER ${REPORT_SERVICE_TEMPLATES_DIR}/page_templates.h)
add_custom_command(
  OUTPUT ${REPORT_SERVICE_TEMPLATES_HEADER}
  COMMAND ${CMAKE_COMMAND} -DTEMPLATES_DIR=${CMAKE_CURRENT_LIST_DIR}/templates
          -DOUTPUT=${REPORT_SERVICE_TEMPLATES_HEADER} -P ${CMAKE_CURRENT_LIST_DIR}/embed_templates.cmake
  DEPENDS ${REPORT_SERVICE_TEMPLATES} ${CMAKE_CURRENT_LIST_DIR}/embed_templates.cmake
  COMMENT "Embedding the page templates"
  VERBATIM)
target_sources(report_service_pages PRIVATE ${REPORT_SERVICE_TEMPLATES_HEADER})
target_include_directories(report_service_pages PRIVATE ${REPORT_SERVICE_TEMPLATES_DIR})
