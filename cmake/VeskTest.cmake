# vesk_test(<source> [LIBS ...]): one GoogleTest executable per test source, named after
# the file, with every test case registered with CTest.
function(vesk_test src)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VESK_BINARY_DIR="${CMAKE_BINARY_DIR}"
    VESK_SERVER_BIN="${CMAKE_BINARY_DIR}/vesk"
    VESK_TOOLS_DIR="${CMAKE_BINARY_DIR}/tools")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()
