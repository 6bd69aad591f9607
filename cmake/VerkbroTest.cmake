# verkbro_test(<name> SOURCES <files...> LIBS <libs...> [LABELS <labels...>] [TIMEOUT <seconds>])
#
# Builds one GoogleTest binary and registers it with CTest under <name>. Each test binary runs with
# its working folder in the build tree; fixtures make their own temp folders.
function(verkbro_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# verkbro_library(<name> <files...>): a static library of one source folder; the repository root is
# the include root, so code includes "platform/ini_file.h", "ua/client.h" and so on.
function(verkbro_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC Threads::Threads)
endfunction()
