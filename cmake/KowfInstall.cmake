include(CMakePackageConfigHelpers)

install(TARGETS kowf EXPORT kowfTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/kowf DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The node host beside the library, where the engine finds it.
install(TARGETS kowf-nodehost RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The example plugin in a folder of its own, which a host can name as BASE/PLUGIN_PATH.
install(TARGETS wpexample LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/kowf/plugins)
# kowf.hpp brings the platform types the interfaces use, so their headers ship too.
foreach(lib IN LISTS KOWF_PLATFORM_LIBS)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/${lib}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endforeach()

install(EXPORT kowfTargets NAMESPACE kowf:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kowf)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kowfConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kowfConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kowf)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kowfConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kowfConfig.cmake ${PROJECT_BINARY_DIR}/kowfConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kowf)
