# The installed CMake package (find_package(vimo CONFIG), target vimo::vimo and the components
# persist, trace, assertion and vimo_c, and persist_etcd where the etcd store is built) and the
# licence; each library installs its pkg-config file.
include(CMakePackageConfigHelpers)
set(VIMO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vimo)
install(EXPORT vimoTargets NAMESPACE vimo:: DESTINATION ${VIMO_CMAKE_DIR})
if(TARGET persist_etcd)
  install(EXPORT vimoEtcdTargets NAMESPACE vimo:: DESTINATION ${VIMO_CMAKE_DIR})
endif()
configure_package_config_file(cmake/vimoConfig.cmake.in ${PROJECT_BINARY_DIR}/vimoConfig.cmake
  INSTALL_DESTINATION ${VIMO_CMAKE_DIR})
# While at 0.x a minor version may break the interface: only the same minor version will do.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(compatibility SameMinorVersion)
else()
  set(compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vimoConfigVersion.cmake
  COMPATIBILITY ${compatibility})
install(FILES ${PROJECT_BINARY_DIR}/vimoConfig.cmake ${PROJECT_BINARY_DIR}/vimoConfigVersion.cmake
  DESTINATION ${VIMO_CMAKE_DIR})
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
