# Release layout of the programs. Each function and datum gets a section of its own, so that the
# link drops what nothing reaches (--gc-sections) and can lay out the rest (cmd/daemon).
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-Wl,--gc-sections>)
endif()
