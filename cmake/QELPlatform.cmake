# Debian's packaged AOSP libutils and liblog: headers under /usr/include/android, libraries under
# /usr/lib/<multiarch triplet>/android. Gives the imported targets android::utils and android::log.
include_guard(GLOBAL)

if(NOT QEL_MULTIARCH)
    if(CMAKE_LIBRARY_ARCHITECTURE)
        set(QEL_MULTIARCH ${CMAKE_LIBRARY_ARCHITECTURE})
    else()
        execute_process(COMMAND ${CMAKE_C_COMPILER} -print-multiarch
                        OUTPUT_VARIABLE QEL_MULTIARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
    endif()
endif()
set(QEL_ANDROID_LIBDIR "/usr/lib/${QEL_MULTIARCH}/android" CACHE PATH "AOSP libraries")

find_path(QEL_ANDROID_INCLUDE utils/RefBase.h PATHS /usr/include/android NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH)
find_library(QEL_LIBUTILS NAMES utils PATHS ${QEL_ANDROID_LIBDIR} NO_DEFAULT_PATH
             NO_CMAKE_FIND_ROOT_PATH)
find_library(QEL_LIBLOG NAMES log PATHS ${QEL_ANDROID_LIBDIR} NO_DEFAULT_PATH
             NO_CMAKE_FIND_ROOT_PATH)
if(NOT QEL_ANDROID_INCLUDE OR NOT QEL_LIBUTILS OR NOT QEL_LIBLOG)
    message(FATAL_ERROR "libutils/liblog not found (run scripts/bootstrap): "
            "${QEL_ANDROID_INCLUDE} ${QEL_LIBUTILS} ${QEL_LIBLOG}")
endif()

if(NOT TARGET android::log)
    add_library(android::log SHARED IMPORTED)
    set_target_properties(android::log PROPERTIES
        IMPORTED_LOCATION ${QEL_LIBLOG}
        INTERFACE_INCLUDE_DIRECTORIES ${QEL_ANDROID_INCLUDE})
    add_library(android::utils SHARED IMPORTED)
    set_target_properties(android::utils PROPERTIES
        IMPORTED_LOCATION ${QEL_LIBUTILS}
        INTERFACE_INCLUDE_DIRECTORIES ${QEL_ANDROID_INCLUDE}
        INTERFACE_LINK_LIBRARIES android::log)
endif()
