# Windows-only helper programs of the Windows integration tests. Built into
# tests/windows_programs/, away from the test executable's own folder.
set(_programs_dir ${CMAKE_CURRENT_BINARY_DIR}/windows_programs)

# The stand-in commands of tests/tools write "\n" as the bytes tests expect,
# as on Linux: standard streams in binary mode, not the C runtime's text mode.
add_library(binary_stdio OBJECT integration/windows/programs/binary_stdio.cpp)
foreach(tool_source ${TEST_TOOL_SOURCES})
  get_filename_component(tool_name ${tool_source} NAME_WE)
  target_sources(${tool_name} PRIVATE $<TARGET_OBJECTS:binary_stdio>)
endforeach()

# A process tree for the deadline kill test.
add_executable(spawn_tree integration/windows/programs/spawn_tree.cpp)
set_target_properties(spawn_tree PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_programs_dir})
target_link_options(spawn_tree PRIVATE -static -municode)

# A DLL that announces itself when loaded: planted beside an exe under the
# names of the system DLLs the exe uses.
add_library(planted_dll SHARED integration/windows/programs/planted_dll.cpp)
set_target_properties(planted_dll PROPERTIES PREFIX "" OUTPUT_NAME planted
                      RUNTIME_OUTPUT_DIRECTORY ${_programs_dir})
target_link_options(planted_dll PRIVATE -static)

# Two programs that call into winhttp.dll: one the way checker.exe does
# (hardened, delay-imported), one with a plain import and no hardening, which
# shows that a planting test can catch a vulnerable program at all.
add_executable(planting_probe_safe integration/windows/programs/planting_probe.cpp)
target_link_libraries(planting_probe_safe PRIVATE checker_platform)
target_compile_definitions(planting_probe_safe PRIVATE PLANTING_PROBE_HARDEN=1)
add_executable(planting_probe_naive integration/windows/programs/planting_probe.cpp)
target_link_libraries(planting_probe_naive PRIVATE winhttp)
target_compile_definitions(planting_probe_naive PRIVATE PLANTING_PROBE_HARDEN=0 UNICODE _UNICODE)
target_link_options(planting_probe_naive PRIVATE -static)
set_target_properties(planting_probe_safe planting_probe_naive PROPERTIES
                      RUNTIME_OUTPUT_DIRECTORY ${_programs_dir})

# Hop-name lookups of a whole route and a report create, round after round
# (tests/integration/windows/hop_names_winsock).
add_executable(hop_names_then_report integration/windows/programs/hop_names_then_report.cpp)
target_link_libraries(hop_names_then_report PRIVATE checker_core)
set_target_properties(hop_names_then_report PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${_programs_dir})

add_dependencies(integration_tests spawn_tree planted_dll planting_probe_safe
                 planting_probe_naive hop_names_then_report checker)
target_compile_definitions(integration_tests PRIVATE
  CHECKER_WINDOWS_PROGRAMS_DIR="${_programs_dir}"
  CHECKER_EXE_PATH="$<TARGET_FILE:checker>")

# The hop-name lookups must leave Winsock to WinHTTP: the program above
# under Wine in a network namespace of the test's own whose resolver is a DNS
# stand-in (root only; skipped otherwise). The rounds fail within the first
# few on a build whose lookups take and give back a Winsock session each.
add_test(NAME HopNamesKeepWinsockForWinHTTP
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/integration/windows/hop_names_winsock
                 $<TARGET_FILE:hop_names_then_report> ${CMAKE_BINARY_DIR}/wine-prefix-hop-names
                 300 19)
set_tests_properties(HopNamesKeepWinsockForWinHTTP PROPERTIES
                     LABELS integration SKIP_RETURN_CODE 77 TIMEOUT 300)
