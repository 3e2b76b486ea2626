# 32-bit x86 build on an x86-64 Debian host with the i386 multiarch packages
# (g++-multilib and the :i386 development packages; build.sh installs them).
#   cmake -S . -B build32 -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
# Initial flags: a CMAKE_C_FLAGS or CMAKE_CXX_FLAGS given on the command line replaces
# them, so such flags must carry -m32 themselves.
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

# Libraries and CMake packages come from the i386 multiarch directory.
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_LIBRARY_PATH /usr/lib/i386-linux-gnu)
set(FIND_LIBRARY_USE_LIB64_PATHS OFF)

# pkg-config sees only the i386 .pc files (and the architecture-independent ones).
set(PKG_CONFIG_EXECUTABLE /usr/bin/pkg-config)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The test binaries run on the host directly: an x86-64 kernel runs i686 programs.
set(CMAKE_CROSSCOMPILING_EMULATOR "")
