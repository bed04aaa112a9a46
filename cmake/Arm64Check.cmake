# ARM64 is the real target, but this machine has no ARM64 Windows linker or
# import libraries. Compiling every product source to an ARM64 object with
# clang proves that nothing processor-specific crept in.
find_program(CLANG_ARM64 NAMES clang-14 clang)
set(MINGW_CXX_INCLUDE /usr/lib/gcc/x86_64-w64-mingw32/12-posix/include/c++)
add_custom_target(arm64-check)

# The list of every object the check must produce, for scripts/test to tell
# whether every product source was compiled.
set(ARM64_OBJECT_LIST ${CMAKE_BINARY_DIR}/arm64/objects.txt)
function(write_arm64_object_list)
  get_property(objs GLOBAL PROPERTY SELDORN_ARM64_OBJECTS)
  list(JOIN objs "\n" text)
  file(WRITE ${ARM64_OBJECT_LIST} "${text}\n")
endfunction()
cmake_language(DEFER CALL write_arm64_object_list)

function(add_arm64_check target)
  if(NOT CLANG_ARM64)
    message(FATAL_ERROR "clang-14 is needed for the ARM64 compile check")
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(srcdir ${target} SOURCE_DIR)
  set(incs "$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>")
  set(defs "$<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>")
  set(objs)
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.(c|cpp)$")
      continue()
    endif()
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${srcdir})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    set(obj ${CMAKE_BINARY_DIR}/arm64/${rel}.o)
    get_filename_component(objdir ${obj} DIRECTORY)
    set(lang_flags)
    if(src MATCHES "\\.cpp$")
      set(lang_flags -std=c++17 -nostdinc++
          -isystem ${MINGW_CXX_INCLUDE}
          -isystem ${MINGW_CXX_INCLUDE}/x86_64-w64-mingw32)
    endif()
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${CLANG_ARM64} --target=aarch64-w64-windows-gnu ${lang_flags}
              -isystem /usr/x86_64-w64-mingw32/include
              -D_UCRT -D__USE_MINGW_ANSI_STDIO=0 -Wall -Wextra -Werror
              -Wno-unused-command-line-argument
              "$<$<BOOL:${incs}>:-I$<JOIN:${incs},;-I>>"
              "$<$<BOOL:${defs}>:-D$<JOIN:${defs},;-D>>"
              -c ${abs} -o ${obj}
      DEPENDS ${abs}
      COMMAND_EXPAND_LISTS VERBATIM)
    list(APPEND objs ${obj})
    set_property(GLOBAL APPEND PROPERTY SELDORN_ARM64_OBJECTS ${obj})
  endforeach()
  add_custom_target(arm64-${target} DEPENDS ${objs})
  add_dependencies(arm64-check arm64-${target})
endfunction()
