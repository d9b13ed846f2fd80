# Import libraries that hold exactly the program's imports, for a toolchain
# without the Windows SDK (cmake/clang-cl-i686.cmake). They are made from the
# one list of the platform calls the program may make,
# platform/platform_calls.h: when the build is configured, a .def file for
# each DLL that the list names, with each call's stdcall decoration; when it
# builds, llvm-dlltool's import library from that. An entry added to the
# list is an import the program can link.
#
# Each library is an interface target named after its DLL in lower case
# (kernel32, advapi32), which the program's `kernel32` and `advapi32` then
# name in place of the SDK's libraries. llvm-dlltool's short import members
# are SafeSEH-compatible, so the link keeps /SAFESEH, which MinGW-w64's
# GNU-made import libraries would fail.
set(calls_header ${CMAKE_SOURCE_DIR}/platform/platform_calls.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${calls_header})
file(READ ${calls_header} calls)
string(REGEX REPLACE "//[^\n]*" "" calls "${calls}")

# KIND_CALL(dll, result type, name, (parameters)), over one line or more.
set(space "[ \t\r\n]*")
set(entry_pattern "[A-Z]+_CALL\\(${space}([A-Za-z0-9_]+)${space},[^,]+,${space}([A-Za-z0-9_]+)${space},${space}\\(([^)]*)\\)${space}\\)")
string(REGEX MATCHALL "[A-Z]+_CALL\\(" starts "${calls}")
string(REGEX MATCHALL "${entry_pattern}" entries "${calls}")
list(LENGTH starts start_count)
list(LENGTH entries entry_count)
if(NOT start_count EQUAL entry_count OR entry_count EQUAL 0)
  message(FATAL_ERROR "${calls_header}: ${entry_count} of ${start_count} entries read; "
          "each is KIND_CALL(dll, result type, name, (parameters))")
endif()

set(dlls "")
foreach(entry IN LISTS entries)
  string(REGEX MATCH "${entry_pattern}" entry "${entry}")
  string(TOLOWER ${CMAKE_MATCH_1} dll)
  set(name ${CMAKE_MATCH_2})
  string(STRIP "${CMAKE_MATCH_3}" parameters)
  # The callee pops its arguments, and the decoration says how many bytes:
  # four for each parameter, since every one the list holds is a 32-bit
  # value or pointer.
  if(parameters STREQUAL "" OR parameters STREQUAL "void")
    set(parameter_count 0)
  else()
    string(REGEX MATCHALL "," commas "${parameters}")
    list(LENGTH commas parameter_count)
    math(EXPR parameter_count "${parameter_count} + 1")
  endif()
  math(EXPR argument_bytes "${parameter_count} * 4")
  list(APPEND dlls ${dll})
  string(APPEND exports_${dll} "  ${name}@${argument_bytes}\n")
endforeach()
list(REMOVE_DUPLICATES dlls)

set(import_dir ${CMAKE_BINARY_DIR}/import-libraries)
foreach(dll IN LISTS dlls)
  string(TOUPPER ${dll} dll_name)
  set(def ${import_dir}/${dll}.def)
  set(lib ${import_dir}/${dll}.lib)
  file(GENERATE OUTPUT ${def}
       CONTENT "LIBRARY ${dll_name}.dll\nEXPORTS\n${exports_${dll}}")
  # -k: the DLL exports the undecorated name.
  add_custom_command(OUTPUT ${lib}
    COMMAND ${PLUGINDEPLOY_DLLTOOL} -m i386 -k -d ${def} -l ${lib}
    DEPENDS ${def}
    VERBATIM)
  add_custom_target(${dll}_import_library DEPENDS ${lib})
  add_library(${dll} INTERFACE)
  target_link_libraries(${dll} INTERFACE ${lib})
  add_dependencies(${dll} ${dll}_import_library)
endforeach()
