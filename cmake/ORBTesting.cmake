# GoogleTest, built from the sources Debian ships so that it gets the same
# flags as the project (sanitizers, -m32).
if(EXISTS /usr/src/googletest/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # gtest's own sources are not ours to keep warning-clean.
  foreach(t gtest gtest_main gmock gmock_main)
    if(TARGET ${t})
      target_compile_options(${t} PRIVATE -w)
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
  add_library(gtest ALIAS GTest::gtest)
  add_library(gtest_main ALIAS GTest::gtest_main)
endif()
include(GoogleTest)

# orb_add_test(NAME src... [LIBS lib...] [LABELS label...] [PROPERTIES name value...])
# A GoogleTest executable whose cases are registered with CTest one by one.
# PROPERTIES are further CTest properties of every case (e.g. RESOURCE_LOCK).
function(orb_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} gtest gmock gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    ORB_MODULES_DIR="${ORB_MODULES_DIR}" ORB_REPO_DIR="${ORB_REPO_DIR}")
  # 1 when the modules carry their own libstdc++ and unwinder (the i386
  # build): an exception leaving a module then cannot reach a handler of the
  # host's (the process ends, as in a real server).
  if(ORB_STATIC_RUNTIME)
    target_compile_definitions(${name} PRIVATE ORB_MODULES_OWN_RUNTIME=1)
  else()
    target_compile_definitions(${name} PRIVATE ORB_MODULES_OWN_RUNTIME=0)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT 600 ${T_PROPERTIES})
endfunction()
