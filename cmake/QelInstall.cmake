# Installs the library, its public headers, the platform stand-ins' headers and a package config:
# find_package(qel_client) gives qel_client::qel_client.
include(CMakePackageConfigHelpers)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel_client
        FILES_MATCHING PATTERN "*.h")
install(DIRECTORY ${CMAKE_SOURCE_DIR}/platform/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel_client
        FILES_MATCHING PATTERN "*.h")

get_property(QEL_INSTALL_TARGETS GLOBAL PROPERTY QEL_INSTALL_TARGETS)
install(TARGETS qel_client qel_platform ${QEL_INSTALL_TARGETS}
        EXPORT qel_clientTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT qel_clientTargets NAMESPACE qel_client::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qel_client)

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/qel_clientConfig.cmake.in
    ${CMAKE_BINARY_DIR}/qel_clientConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qel_client)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/qel_clientConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/qel_clientConfig.cmake
              ${CMAKE_BINARY_DIR}/qel_clientConfigVersion.cmake
              ${CMAKE_SOURCE_DIR}/cmake/QelPlatform.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qel_client)
