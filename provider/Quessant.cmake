# Quessant.dll: the provider library linked in whole, DllMain, the two exports
# by name with their ordinals (Quessant.def, no registration routine), the
# tile image and the application manifest. Plixora.dll is imported by name.
add_library(quessant SHARED DllMain.cpp Quessant.def Quessant.rc ${SELDORN_TILE_RC})
target_link_libraries(quessant PRIVATE seldorn_provider plixora_import)
set_target_properties(quessant PROPERTIES OUTPUT_NAME Quessant PREFIX "")
# The resource scripts name their files relative to this folder.
target_include_directories(quessant PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
set_property(SOURCE Quessant.rc APPEND PROPERTY OBJECT_DEPENDS
             ${CMAKE_CURRENT_SOURCE_DIR}/Quessant.manifest)
seldorn_product(quessant)
add_deliverable(quessant)
