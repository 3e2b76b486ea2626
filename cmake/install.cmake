# What `cmake --install` puts under the prefix: the public headers, the shared library
# with its SONAME link and development link, a pkg-config file, a CMake package and the
# tools meant for users. The static archive, the tests and the benchmarks stay in the tree.
include(CMakePackageConfigHelpers)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/kest DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(TARGETS kest-0 EXPORT kest-0-targets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

set(KEST_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kest-0)
install(EXPORT kest-0-targets NAMESPACE kest:: FILE kest-0-targets.cmake
  DESTINATION ${KEST_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/kest-0-config.cmake.in
  ${CMAKE_BINARY_DIR}/kest-0-config.cmake INSTALL_DESTINATION ${KEST_CMAKE_DIR})
# 0.x: only the same minor version promises the same interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kest-0-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kest-0-config.cmake
  ${CMAKE_BINARY_DIR}/kest-0-config-version.cmake DESTINATION ${KEST_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so `--prefix` at install time holds.
set(KEST_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH KEST_PC_TO_PREFIX /prefix/${KEST_PC_DIR} /prefix)
string(REGEX REPLACE "/$" "" KEST_PC_TO_PREFIX "${KEST_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/kest-0.pc.in ${CMAKE_BINARY_DIR}/kest-0.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kest-0.pc DESTINATION ${KEST_PC_DIR})

# Tools for users (included after tools/, so their targets exist).
foreach(tool kest_h2_echo kest_demo)
  if(TARGET ${tool})
    # A tool on the shared library finds it beside bin/, wherever the prefix lies.
    set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
