# Windows backends: system libraries and a fully static link.
#
# The exe is run from the user's Downloads folder, where a planted DLL could
# sit beside it. Every system DLL beyond kernel32 and msvcrt (both loaded from
# System32 by the loader itself) is therefore delay-imported: nothing of ours
# loads before main calls SetDefaultDllDirectories(SYSTEM32), and every later
# load searches System32 only. GNU ld has no --delayload, so the delay import
# libraries are made with dlltool from a .def listing the DLL's exports, taken
# from mingw's own import library.

set(CHECKER_DELAYLOAD_DLLS winhttp bcrypt ws2_32 iphlpapi)

function(checker_delay_import_library dll out_var)
  set(dir ${CMAKE_BINARY_DIR}/delayload)
  set(def ${dir}/${dll}.def)
  set(lib ${dir}/lib${dll}_delay.a)
  find_library(_import_${dll} NAMES lib${dll}.a ${dll} REQUIRED NO_CACHE)
  if(NOT EXISTS ${lib} OR ${_import_${dll}} IS_NEWER_THAN ${lib})
    file(MAKE_DIRECTORY ${dir})
    execute_process(COMMAND ${CMAKE_NM} ${_import_${dll}} OUTPUT_VARIABLE symbols
                    RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot list the exports of ${_import_${dll}}")
    endif()
    string(REGEX MATCHALL "[ \t]I __imp_[A-Za-z0-9_@?$]+" imports "${symbols}")
    set(text "LIBRARY ${dll}.dll\nEXPORTS\n")
    set(seen "")
    foreach(entry IN LISTS imports)
      string(REGEX REPLACE "^[ \t]I __imp_" "" name "${entry}")
      if(NOT name IN_LIST seen)
        list(APPEND seen ${name})
        string(APPEND text "  ${name}\n")
      endif()
    endforeach()
    if(NOT seen)
      message(FATAL_ERROR "no exports found in ${_import_${dll}}")
    endif()
    file(WRITE ${def} "${text}")
    execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${def} --dllname ${dll}.dll
                            --output-delaylib ${lib}
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dlltool failed to make the delay import library of ${dll}.dll")
    endif()
  endif()
  set(${out_var} ${lib} PARENT_SCOPE)
endfunction()

set(_checker_delay_libs "")
foreach(dll IN LISTS CHECKER_DELAYLOAD_DLLS)
  checker_delay_import_library(${dll} lib)
  list(APPEND _checker_delay_libs ${lib})
endforeach()

# The same for both platform libraries: the crypto backend is its own target
# so that the handshake links no HTTP stack.
foreach(target checker_platform checker_crypto)
  # Supported: Windows 10 and 11. The headers expose the Windows 8.1 API
  # level (SetDefaultDllDirectories, automatic proxy), so nothing newer is
  # called by accident and 8.1 keeps working.
  target_compile_definitions(${target} PUBLIC _WIN32_WINNT=0x0603 WINVER=0x0603
                                              UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
  # The delay-load helper (__delayLoadHelper2) lives in libmingwex, which the
  # driver links after our libraries.
  target_link_libraries(${target} PUBLIC ${_checker_delay_libs})
  # No DLL of the compiler's runtime to ship beside the exe.
  target_link_options(${target} INTERFACE -static -static-libgcc -static-libstdc++)
endforeach()
