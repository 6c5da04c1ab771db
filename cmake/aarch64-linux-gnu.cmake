# Cross build for arm64 with Debian's cross toolchain (crossbuild-essential-arm64)
# and the multiarch :arm64 -dev packages; executables built here run on the
# build machine through qemu-user-static (tests, the frame-table step).
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
# g++ 12 on every release, as for the native build (Debian 13's default cross
# compiler is 14).
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc-12)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++-12)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
# Libraries and headers come from the multiarch directories of this machine's
# own root (/usr/lib/aarch64-linux-gnu); programs run here are the build
# machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
