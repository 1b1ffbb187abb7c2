# macOS on x86-64, cross-built here with Zig 0.11.0:
#   cmake -S . -B build-darwin -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-macos.cmake
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QUILLMARSH_ZIG_TARGET x86_64-macos)
include("${CMAKE_CURRENT_LIST_DIR}/zig.cmake")
