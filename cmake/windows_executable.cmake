# The downloaded exe: address-space randomisation and no-execute data, a
# console program, and a stripped copy beside it (the file customers get).
target_link_options(checker PRIVATE -Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va
                    -mconsole)
add_custom_command(TARGET checker POST_BUILD
                   COMMAND ${CMAKE_STRIP} -o ${CMAKE_BINARY_DIR}/checker-stripped.exe
                           $<TARGET_FILE:checker>
                   BYPRODUCTS ${CMAKE_BINARY_DIR}/checker-stripped.exe
                   VERBATIM)
include(${CMAKE_CURRENT_LIST_DIR}/windows/resources.cmake)
