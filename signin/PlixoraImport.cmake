# Import library of the FIDO access library: the credential provider links
# plixora_import and so imports the seven functions by name from Plixora.dll
# at load time. Made with dlltool from Plixora.def, since the real library
# is outside the system.
find_program(MINGW_DLLTOOL NAMES ${MINGW_PREFIX}-dlltool x86_64-w64-mingw32-dlltool REQUIRED)
set(PLIXORA_DEF ${CMAKE_CURRENT_LIST_DIR}/Plixora.def)
set(PLIXORA_IMPORT_LIB ${CMAKE_CURRENT_BINARY_DIR}/libplixora.dll.a)
add_custom_command(OUTPUT ${PLIXORA_IMPORT_LIB}
  COMMAND ${MINGW_DLLTOOL} --input-def ${PLIXORA_DEF} --dllname Plixora.dll
          --output-lib ${PLIXORA_IMPORT_LIB}
  DEPENDS ${PLIXORA_DEF}
  VERBATIM)
add_custom_target(plixora_import_lib DEPENDS ${PLIXORA_IMPORT_LIB})
add_library(plixora_import INTERFACE)
target_link_libraries(plixora_import INTERFACE ${PLIXORA_IMPORT_LIB})
target_include_directories(plixora_import INTERFACE ${CMAKE_CURRENT_LIST_DIR})
add_dependencies(plixora_import plixora_import_lib)
