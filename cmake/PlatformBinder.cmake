# The platform's own libbinder, built from its sources: the orig tarball of Debian's source package
# android-platform-frameworks-native (upstream tag android-10.0.0_r36, API 29), fetched with apt's
# source mechanism (scripts/platform-source), checked against the sha256 below, kept in
# QEL_PLATFORM_DOWNLOADS (a later configure needs no network) and unpacked into the build tree.
# Gives the target `binder` (libbinder.so, the vendor variant of the sources' Android.bp: no
# framework services, no AIDL-generated files) in place of the stand-in, and
# QEL_PLATFORM_SOURCE_DIR, the unpacked source tree.
include_guard(GLOBAL)

set(QEL_PLATFORM_PACKAGE android-platform-frameworks-native)
set(QEL_PLATFORM_PACKAGE_VERSION 1:10.0.0+r36-1)
set(QEL_PLATFORM_TARBALL android-platform-frameworks-native_10.0.0+r36.orig.tar.gz)
set(QEL_PLATFORM_TARBALL_SHA256 e7897848382e491f375690ea3332961463e4bcd87db6c131b6f0bb18dec3a3c0)
# The API level whose interface token these sources write.
set(QEL_PLATFORM_API_LEVEL 29)
set(QEL_PLATFORM_DOWNLOADS ${CMAKE_SOURCE_DIR}/build/downloads CACHE PATH
    "Where the platform's source tarball is kept between builds")

set(tarball ${QEL_PLATFORM_DOWNLOADS}/${QEL_PLATFORM_TARBALL})
if(NOT EXISTS ${tarball})
    set(work ${CMAKE_BINARY_DIR}/platform-fetch)
    execute_process(
        COMMAND ${CMAKE_SOURCE_DIR}/scripts/platform-source ${work} ${QEL_PLATFORM_PACKAGE}
                ${QEL_PLATFORM_PACKAGE_VERSION}
        OUTPUT_VARIABLE fetched OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "The platform's sources (${QEL_PLATFORM_PACKAGE} "
                "${QEL_PLATFORM_PACKAGE_VERSION}) could not be fetched; see the lines above. "
                "Alternatively place ${QEL_PLATFORM_TARBALL} in ${QEL_PLATFORM_DOWNLOADS}.")
    endif()
    file(SHA256 ${fetched} sum)
    if(NOT sum STREQUAL QEL_PLATFORM_TARBALL_SHA256)
        file(REMOVE ${fetched})
        message(FATAL_ERROR "Refused the fetched ${QEL_PLATFORM_TARBALL}: its sha256 is ${sum}, "
                "the build takes only ${QEL_PLATFORM_TARBALL_SHA256}")
    endif()
    # Renamed into place, so that another build tree's configure never sees half of it.
    file(MAKE_DIRECTORY ${QEL_PLATFORM_DOWNLOADS})
    file(COPY_FILE ${fetched} ${tarball}.part-${sum})
    file(RENAME ${tarball}.part-${sum} ${tarball})
    file(REMOVE_RECURSE ${work})
endif()
file(SHA256 ${tarball} sum)
if(NOT sum STREQUAL QEL_PLATFORM_TARBALL_SHA256)
    message(FATAL_ERROR "Refused ${tarball}: its sha256 is ${sum}, the build takes only "
            "${QEL_PLATFORM_TARBALL_SHA256} (remove the file to fetch it again)")
endif()

# The tarball has no top directory of its own. Only the binder's parts are unpacked.
set(QEL_PLATFORM_SOURCE_DIR ${CMAKE_BINARY_DIR}/platform-src/${QEL_PLATFORM_PACKAGE}-10.0.0+r36)
set(stamp ${QEL_PLATFORM_SOURCE_DIR}/.unpacked)
if(NOT EXISTS ${stamp} OR ${tarball} IS_NEWER_THAN ${stamp})
    file(REMOVE_RECURSE ${QEL_PLATFORM_SOURCE_DIR})
    file(ARCHIVE_EXTRACT INPUT ${tarball} DESTINATION ${QEL_PLATFORM_SOURCE_DIR}
         PATTERNS libs/binder libs/binderthreadstate cmds/servicemanager)
    file(WRITE ${stamp} "${QEL_PLATFORM_TARBALL_SHA256}\n")
endif()

# The AOSP libraries the platform's libbinder links besides libutils and liblog.
foreach(lib base cutils)
    find_library(QEL_LIB${lib} NAMES ${lib} PATHS ${QEL_ANDROID_LIBDIR} NO_DEFAULT_PATH
                 NO_CMAKE_FIND_ROOT_PATH)
    if(NOT QEL_LIB${lib})
        message(FATAL_ERROR "lib${lib} not found in ${QEL_ANDROID_LIBDIR} (run scripts/bootstrap)")
    endif()
    if(NOT TARGET android::${lib})
        add_library(android::${lib} SHARED IMPORTED)
        set_target_properties(android::${lib} PROPERTIES
            IMPORTED_LOCATION ${QEL_LIB${lib}}
            INTERFACE_INCLUDE_DIRECTORIES ${QEL_ANDROID_INCLUDE})
    endif()
endforeach()

set(src ${QEL_PLATFORM_SOURCE_DIR}/libs/binder)
set(QEL_PLATFORM_BINDER_SOURCES
    Binder BpBinder BufferedTextOutput Debug IInterface IMemory IPCThreadState IResultReceiver
    IServiceManager IShellCallback MemoryBase MemoryDealer MemoryHeapBase Parcel
    ParcelFileDescriptor PersistableBundle ProcessState Static Status TextOutput Value)
list(TRANSFORM QEL_PLATFORM_BINDER_SOURCES REPLACE "(.+)" "${src}/\\1.cpp")
set(aosp ${CMAKE_SOURCE_DIR}/platform/aosp)
add_library(binder SHARED
    ${QEL_PLATFORM_BINDER_SOURCES}
    ${QEL_PLATFORM_SOURCE_DIR}/libs/binderthreadstate/IPCThreadStateBase.cpp
    ${aosp}/PropertyGet.cpp)
add_library(qel_client::binder ALIAS binder)
set_target_properties(binder PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/platform-binder)
# The platform's headers come ahead of everything else on a consumer's path, Debian's copy of
# them (under the AOSP include directory) and the project's stand-in included.
target_include_directories(binder BEFORE PUBLIC
    $<BUILD_INTERFACE:${src}/include>
    $<BUILD_INTERFACE:${QEL_PLATFORM_SOURCE_DIR}/libs/binderthreadstate/include>)
target_include_directories(binder PRIVATE ${aosp}/include)
target_compile_definitions(binder PUBLIC DO_NOT_CHECK_MANUAL_BINDER_INTERFACES __ANDROID_VNDK__
                           PRIVATE LOG_NDEBUG=1)
target_compile_options(binder PRIVATE -include ${aosp}/Prelude.h -w)
# IPCThreadState talks to the driver (BINDER_WRITE_READ, BINDER_THREAD_EXIT) only when built for
# the platform; elsewhere it fails every call with INVALID_OPERATION. Built so, its calls reach the
# device: across processes the user-space driver (binderdriver/), in-process the test stand-in.
set_source_files_properties(${src}/IPCThreadState.cpp PROPERTIES COMPILE_DEFINITIONS __ANDROID__)
# For consumers too, the headers take <memory> and <limits> for granted, and mark IBinder with an
# attribute of clang's.
target_compile_options(binder INTERFACE
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include memory>"
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include limits>"
    "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-attributes=clang::lto_visibility_public>")
target_link_options(binder PRIVATE -Wl,-z,defs)
# libcutils' and libbase's headers are libutils' directory: consumers need no more than libutils.
target_link_libraries(binder PUBLIC android::utils android::log
                      PRIVATE android::cutils android::base Threads::Threads)

# Installed as the stand-in would be (lib/qel_client/), with the platform's headers in place of
# the stand-in's.
target_include_directories(binder INTERFACE
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/qel_client>)
# The framework services' headers are left out: the vendor variant built here has none of their
# code, and each stops a vendor build with an #error.
set(framework_only "")
file(GLOB platform_headers ${src}/include/binder/*.h)
foreach(header ${platform_headers})
    file(STRINGS ${header} vendor_error REGEX "not visible to vendors")
    if(vendor_error)
        get_filename_component(header_name ${header} NAME)
        list(APPEND framework_only PATTERN ${header_name} EXCLUDE)
    endif()
endforeach()
install(DIRECTORY ${src}/include/binder ${QEL_PLATFORM_SOURCE_DIR}/libs/binderthreadstate/include/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qel_client FILES_MATCHING PATTERN "*.h"
        ${framework_only})
set_property(GLOBAL APPEND PROPERTY QEL_STANDIN_TARGETS binder)
