# Linux on 64-bit Arm (aarch64) with glibc 2.28 or newer, as the x86-64
# release: the same libraries loaded at run time by the same names, its C++
# runtime linked in, cross-built here with Zig 0.11.0:
#   cmake -S . -B build-linux-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.2.28.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUILLMARSH_ZIG_TARGET aarch64-linux-gnu.2.28)
include("${CMAKE_CURRENT_LIST_DIR}/zig.cmake")
