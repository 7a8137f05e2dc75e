# Installs the library, its public headers, the platform stand-ins and a package config:
# find_package(qel_client) gives qel_client::qel_client (an application), qel_client::devroot
# (the device root linked into an application) and qel_client::wave_module (a module).
include(CMakePackageConfigHelpers)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel_client
        FILES_MATCHING PATTERN "*.h")
# The stand-in's binder headers only when it is the build's libbinder (PlatformBinder.cmake installs
# the platform's otherwise); the project's own headers for the platform build never.
set(standin_excludes PATTERN aosp EXCLUDE)
if(QEL_PLATFORM_BINDER)
    list(APPEND standin_excludes PATTERN binder EXCLUDE)
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/platform/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel_client
        FILES_MATCHING PATTERN "*.h" ${standin_excludes})
list(TRANSFORM QEL_WAVE_MODULE_HEADERS PREPEND ${CMAKE_SOURCE_DIR}/include/
     OUTPUT_VARIABLE wave_module_headers)
install(FILES ${wave_module_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel_wave_module)

# The stand-ins (libbinder, libqelproxy) serve Linux only: lib/qel_client/, never lib/.
get_property(QEL_STANDIN_TARGETS GLOBAL PROPERTY QEL_STANDIN_TARGETS)
set_target_properties(${QEL_STANDIN_TARGETS} PROPERTIES
    INSTALL_RPATH "$ORIGIN;${QEL_ANDROID_LIBDIR}")
install(TARGETS ${QEL_STANDIN_TARGETS}
        EXPORT qel_clientTargets
        LIBRARY DESTINATION ${QEL_STANDIN_LIBDIR})
get_property(QEL_EXPORT_TARGETS GLOBAL PROPERTY QEL_EXPORT_TARGETS)
install(TARGETS qel_client qel_platform qel_wave_module ${QEL_EXPORT_TARGETS}
        EXPORT qel_clientTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        OBJECTS DESTINATION ${QEL_STANDIN_LIBDIR}/objects)
install(EXPORT qel_clientTargets NAMESPACE qel_client::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qel_client)

# The examples' sources, to copy or to build from outside against the installed package.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/app ${CMAKE_SOURCE_DIR}/examples/common
                  ${CMAKE_SOURCE_DIR}/examples/minimal
                  ${CMAKE_SOURCE_DIR}/examples/tone
        DESTINATION ${CMAKE_INSTALL_DATADIR}/qel_client/examples)

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/qel_clientConfig.cmake.in
    ${CMAKE_BINARY_DIR}/qel_clientConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qel_client
    PATH_VARS CMAKE_INSTALL_LIBDIR QEL_STANDIN_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/qel_clientConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/qel_clientConfig.cmake
              ${CMAKE_BINARY_DIR}/qel_clientConfigVersion.cmake
              ${CMAKE_SOURCE_DIR}/cmake/QELPlatform.cmake
              ${CMAKE_SOURCE_DIR}/cmake/QELWaveModule.map
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qel_client)
