# Named by the fuzz preset as CMAKE_PROJECT_kovaflash_INCLUDE, so CMake runs it
# right after the top-level project() call: the fuzz targets join the build
# with no switch in the top-level CMakeLists.txt. The fuzz build preset then
# builds only them.
add_subdirectory(${CMAKE_CURRENT_LIST_DIR} ${CMAKE_BINARY_DIR}/fuzz)
