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
  set(srcs ${ARGN})
  if(NOT srcs)
    # A folder without sources yet still gives a library others can link.
    set(srcs ${PROJECT_BINARY_DIR}/empty.cpp)
    file(WRITE ${srcs} "")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC Threads::Threads)
endfunction()

# verkbro_test_folder(<prefix> LIBS <libs...>): every *_test.cpp in the calling folder becomes its own
# test binary <prefix>_<stem>. A file named *_peer_test.cpp talks to a real peer on loopback and gets
# the CTest label "peer"; the others get "unit".
function(verkbro_test_folder prefix)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    # Peer tests run whole programs against real servers; under the sanitizers on a busy machine the
    # longest take several minutes, so they get more time than unit tests.
    if(stem MATCHES "_peer_test$")
      set(label peer)
      set(timeout 900)
    else()
      set(label unit)
      set(timeout 300)
    endif()
    verkbro_test(${prefix}_${stem} SOURCES ${src} LIBS ${F_LIBS} verkbro_testsupport LABELS ${label}
                 TIMEOUT ${timeout})
  endforeach()
endfunction()

# verkbro_folder_library(<name> [EXCLUDE <files...>]): a static library of every .cpp in the calling
# folder, so adding a file needs no edit here.
function(verkbro_folder_library name)
  cmake_parse_arguments(L "" "" "EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex ${L_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  verkbro_library(${name} ${srcs})
endfunction()
