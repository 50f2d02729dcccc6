# Installs the core for other C++ programs: its component libraries, the public headers and a
# CMake package, so that find_package(tollvane) gives tollvane::core.
include(CMakePackageConfigHelpers)

install(TARGETS ${TOLLVANE_COMPONENTS} tollvane_core
        EXPORT tollvaneTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/core/include/tollvane ${TOLLVANE_GENERATED_INCLUDE_DIR}/tollvane
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.hpp")

set(TOLLVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tollvane)
install(EXPORT tollvaneTargets NAMESPACE tollvane:: DESTINATION ${TOLLVANE_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tollvaneConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/tollvaneConfig.cmake
                              INSTALL_DESTINATION ${TOLLVANE_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tollvaneConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tollvaneConfig.cmake ${PROJECT_BINARY_DIR}/tollvaneConfigVersion.cmake
        DESTINATION ${TOLLVANE_CMAKE_DIR})
