# macOS on Apple silicon (arm64), from macOS 11.0, its first release there:
# the arm64 slice of the universal macOS build (tools/publishing/build.py
# joins it to the x86-64 slice with llvm-lipo), cross-built here with Zig
# 0.11.0:
#   cmake -S . -B build-darwin-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-macos.cmake
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(QUILLMARSH_ZIG_TARGET aarch64-macos.11.0)
include("${CMAKE_CURRENT_LIST_DIR}/zig.cmake")
