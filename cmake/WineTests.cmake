# Test programs are Windows executables; CTest runs them through Wine with
# the prefix that lives inside this build tree.
set(WINE_PREFIX "${CMAKE_BINARY_DIR}/wineprefix")
# A start that has written nothing after this long never ran (see
# wine-exec.sh.in); an honest start under a loaded machine takes seconds.
set(WINE_SILENT_START_SECONDS 60)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-exec.sh.in
               ${CMAKE_BINARY_DIR}/wine-exec.sh @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-exec.sh)

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(${CMAKE_CURRENT_LIST_DIR}/WineTestDiscovery.cmake)

# add_wine_test(name SOURCES ... [LIBS ...] [LOCKS ...] [FIXTURES ...] [SERIAL])
#   LOCKS names the fixed system names (pipe, registry key, ...) the program
#   touches, so CTest never runs two users of one name at the same time.
#   SERIAL runs each of its tests alone, for tests that hold a machine-wide
#   object (the log mutex) long enough to delay every other program.
#   FIXTURES names CTest fixtures (FIXTURES_SETUP tests) every test needs.
function(add_wine_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS;LOCKS;FIXTURES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  set(props TIMEOUT 300)
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_LOCKS)
    list(APPEND props RESOURCE_LOCK "${T_LOCKS}")
  endif()
  if(T_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  discover_wine_tests(${name} PROPERTIES ${props})
  # A list value does not pass through the properties above (only its first
  # element arrives): every lock is set once the tests are discovered.
  if(T_LOCKS)
    set(lock_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_locks.cmake)
    file(WRITE ${lock_script}
         "foreach(t IN LISTS ${name}_TESTS)\n"
         "  set_tests_properties(\"\${t}\" PROPERTIES RESOURCE_LOCK \"${T_LOCKS}\")\n"
         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${lock_script})
  endif()
endfunction()
