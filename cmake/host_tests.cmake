# The logic built for the host, linked against the stand-in platform and
# tested with GoogleTest under AddressSanitizer and UBSan.
option(PLUGINDEPLOY_SANITIZE "Build host tests with ASan and UBSan" ON)
if(PLUGINDEPLOY_SANITIZE AND NOT MSVC)
  set(sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all
                 -fno-omit-frame-pointer)
  target_compile_options(deploy_logic PUBLIC ${sanitizers})
  target_link_options(deploy_logic PUBLIC ${sanitizers})
endif()

find_package(GTest REQUIRED)
include(GoogleTest)

add_library(fake_platform STATIC platform/fake_platform.cc)
target_link_libraries(fake_platform PUBLIC deploy_logic)

add_executable(deploy_tests
  deploy/path_buffer_test.cc
  deploy/host_folder_test.cc
  deploy/plugin_deploy_test.cc
  entry/run_test.cc
)
target_link_libraries(deploy_tests PRIVATE fake_platform GTest::gmock
                      GTest::gtest_main)
gtest_discover_tests(deploy_tests PROPERTIES LABELS host)

add_subdirectory(fuzz)
