# The downloaded exe: address-space randomisation and no-execute data, a
# console program, and a stripped copy beside it (the file customers get).
# The same commit gives the same bytes: no link time stamp in the headers,
# and no build folder in the code.
target_link_options(checker PRIVATE -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va
                    -mconsole -Wl,--no-insert-timestamp)
foreach(target base formats checker_crypto checker_platform checker_target checker_console
               checker_trace checker_probes checker_service checker_main checker)
  target_compile_options(${target} PRIVATE -ffile-prefix-map=${CMAKE_SOURCE_DIR}/=
                         -ffile-prefix-map=${CMAKE_BINARY_DIR}/=)
endforeach()
add_custom_command(TARGET checker POST_BUILD
                   # strip writes a time stamp of its own: SOURCE_DATE_EPOCH's,
                   # here none, as the linker's.
                   COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
                           ${CMAKE_STRIP} -o ${CMAKE_BINARY_DIR}/checker-stripped.exe
                           $<TARGET_FILE:checker>
                   BYPRODUCTS ${CMAKE_BINARY_DIR}/checker-stripped.exe
                   VERBATIM)
include(${CMAKE_CURRENT_LIST_DIR}/windows/resources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/windows/signing.cmake)
