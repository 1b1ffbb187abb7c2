# `cmake --install BUILD --prefix P` installs the updater library for other
# programs: P/include/quillmarsh/ (the public headers), the static library,
# a CMake package with its version (find_package(quillmarsh 0.4 CONFIG),
# target quillmarsh::quillmarsh) and a pkg-config file (quillmarsh.pc); and,
# from the main CMakeLists.txt, the program itself as P/bin/quillmarsh.
include(CMakePackageConfigHelpers)
set(_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/quillmarsh")

install(TARGETS quillmarsh_core EXPORT quillmarshTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/quillmarsh/updater.hpp include/quillmarsh/error.hpp include/quillmarsh/types.hpp
              include/quillmarsh/observer.hpp include/quillmarsh/version.hpp include/quillmarsh/channel.hpp
              include/quillmarsh/primitives.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillmarsh)
install(EXPORT quillmarshTargets NAMESPACE quillmarsh:: DESTINATION ${_cmake_dir})
configure_package_config_file(cmake/quillmarshConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/quillmarshConfig.cmake INSTALL_DESTINATION ${_cmake_dir})
# While the major version is 0, a minor version may change the interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/quillmarshConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quillmarshConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/quillmarshConfigVersion.cmake DESTINATION ${_cmake_dir})

# pkg-config: the prefix is found from the file's own place, so that it is
# right for whatever --prefix the install is given.
file(RELATIVE_PATH QUILLMARSH_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" QUILLMARSH_PC_TO_PREFIX "${QUILLMARSH_PC_TO_PREFIX}")
set(QUILLMARSH_PC_LIBS "-pthread")
foreach(lib IN LISTS CMAKE_DL_LIBS)
  string(APPEND QUILLMARSH_PC_LIBS " -l${lib}")
endforeach()
configure_file(cmake/quillmarsh.pc.in ${CMAKE_CURRENT_BINARY_DIR}/quillmarsh.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/quillmarsh.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
