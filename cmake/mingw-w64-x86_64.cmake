# Cross toolchain: Windows x64 PE binaries from mingw-w64 (posix threads),
# linked against the Universal CRT instead of mingw's default msvcrt.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER  ${MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Debian ships no ucrt toolchain: derive a specs file that links ucrt where
# the stock one links msvcrt.
set(UCRT_SPECS "${CMAKE_BINARY_DIR}/ucrt.specs")
if(NOT EXISTS "${UCRT_SPECS}")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpspecs
                  OUTPUT_VARIABLE _specs RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} -dumpspecs failed")
  endif()
  string(REPLACE "-lmsvcrt" "-lucrt" _specs "${_specs}")
  file(WRITE "${UCRT_SPECS}" "${_specs}")
endif()

set(_common "-specs=${UCRT_SPECS} -D_UCRT -D__USE_MINGW_ANSI_STDIO=0 -finput-charset=UTF-8 -fexec-charset=UTF-8")
set(CMAKE_C_FLAGS_INIT   "${_common}")
set(CMAKE_CXX_FLAGS_INIT "${_common}")
# The static winpthread library was built for msvcrt and references _setjmp.
set(_link "-static -static-libgcc -static-libstdc++ -Wl,--defsym,_setjmp=__intrinsic_setjmp")
set(CMAKE_EXE_LINKER_FLAGS_INIT    "${_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_link}")
