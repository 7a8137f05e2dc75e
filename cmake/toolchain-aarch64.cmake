# Cross build for 64-bit ARM with Debian's aarch64 cross compiler, against Debian's arm64 builds of
# the AOSP libraries (/usr/lib/aarch64-linux-gnu/android). Binaries run under qemu's user-mode
# emulator (scripts/bootstrap-arm64 installs all of it).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(QEL_MULTIARCH aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The arm64 7z.so that android-libbacktrace:arm64 needs lives only in this overlay: the linker
# finds it through -rpath-link, the emulator through -L. Do not point -L at /usr/aarch64-linux-gnu:
# with libc6:arm64 installed, programs hang.
set(QEL_ARM64_OVERLAY "/opt/qel-arm64-overlay" CACHE PATH "Overlay root with the arm64 7z.so")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${QEL_ARM64_OVERLAY})
# The target's dynamic loader (libc6:arm64): under the emulator, `<loader> --list` is ldd.
set(QEL_TARGET_LOADER /lib/ld-linux-aarch64.so.1)
foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,-rpath-link,${QEL_ARM64_OVERLAY}/usr/lib/p7zip")
endforeach()

# CMake rewrites run paths in place at install time only in binaries it knows to be ELF; without
# that it plans a relink before installing, which `cmake --install` never performs.
set(CMAKE_EXECUTABLE_FORMAT ELF CACHE INTERNAL "Executable file format")

# Headers and libraries come from the host's multiarch layout, not from a separate sysroot.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config reads the arm64 libraries' files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
