# Linux on x86-64 with glibc 2.28 or newer (Debian 10, Ubuntu 20.04, RHEL 8
# and later), its C++ runtime linked in, cross-built here with Zig 0.11.0:
#   cmake -S . -B build-linux -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-linux-gnu.2.28.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUILLMARSH_ZIG_TARGET x86_64-linux-gnu.2.28)
include("${CMAKE_CURRENT_LIST_DIR}/zig.cmake")
