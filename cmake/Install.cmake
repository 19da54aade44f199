# The installed CMake package (find_package(vimo CONFIG), target vimo::vimo) and pkg-config file.
include(CMakePackageConfigHelpers)
set(VIMO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vimo)
install(EXPORT vimoTargets NAMESPACE vimo:: DESTINATION ${VIMO_CMAKE_DIR})
configure_package_config_file(cmake/vimoConfig.cmake.in ${PROJECT_BINARY_DIR}/vimoConfig.cmake
  INSTALL_DESTINATION ${VIMO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vimoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vimoConfig.cmake ${PROJECT_BINARY_DIR}/vimoConfigVersion.cmake
  DESTINATION ${VIMO_CMAKE_DIR})
configure_file(cmake/vimo.pc.in ${PROJECT_BINARY_DIR}/vimo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vimo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
