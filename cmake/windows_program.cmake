# PluginDeploy.exe: a 32-bit windowed-subsystem program that needs no runtime
# DLL beyond what every Windows has (KERNEL32, ADVAPI32, msvcrt).
enable_language(RC)

# Link only what the program names; CMake's default list adds user32 and
# friends, which the program must never import.
set(CMAKE_CXX_STANDARD_LIBRARIES "")

configure_file(resources/version.rc.in version.rc @ONLY)

add_executable(PluginDeploy WIN32
  entry/win_main.cc
  resources/plugin_deploy.rc
  ${CMAKE_CURRENT_BINARY_DIR}/version.rc
)
target_link_libraries(PluginDeploy PRIVATE deploy_logic advapi32)
set_property(SOURCE resources/plugin_deploy.rc APPEND PROPERTY
             INCLUDE_DIRECTORIES ${CMAKE_CURRENT_SOURCE_DIR}/resources)

if(MSVC)
  # Static runtime: nothing to install beside the program.
  set_property(TARGET PluginDeploy deploy_logic PROPERTY
               MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
  target_compile_options(deploy_logic PUBLIC /GR- /EHs-c-)
  target_link_options(PluginDeploy PRIVATE /DYNAMICBASE /NXCOMPAT /Brepro)
else()
  # No exceptions, no RTTI, and libgcc/libstdc++ linked in, so no MinGW
  # runtime DLL is needed. The image carries neither a timestamp nor a path
  # of the build machine, so one commit always builds the same bytes.
  set(prefix_map -ffile-prefix-map=${CMAKE_SOURCE_DIR}=.
                 -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
  target_compile_options(deploy_logic PUBLIC
    -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
    -ffunction-sections -fdata-sections ${prefix_map})
  target_link_options(PluginDeploy PRIVATE
    -static-libgcc -static-libstdc++ -s
    -Wl,--gc-sections -Wl,--dynamicbase -Wl,--nxcompat
    -Wl,--no-insert-timestamp -Wl,--build-id=none)
endif()
add_subdirectory(demo)
# The Wine suite runs on Linux; a Visual Studio build is checked by pointing
# it at that build's executable (PLUGINDEPLOY_EXE).
if(NOT MSVC)
  add_subdirectory(tests/wine)
endif()
add_subdirectory(bench)
