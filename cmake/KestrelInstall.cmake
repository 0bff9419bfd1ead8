# SPDX-License-Identifier: MIT
# What `cmake --install` puts under the prefix, split into the components the
# packages are made of: runtime (the library and the companions it loads by
# name, the udev rule), dev (header, link-time name, CMake package,
# pkg-config file) and tools (the executables, installed where they are built).
include(CMakePackageConfigHelpers)

set(KESTREL_RUNTIME_PACKAGE kestrelcontrolsdk${PROJECT_VERSION_MAJOR})
set(KESTREL_DEV_PACKAGE kestrelcontrolsdk-dev)
set(KESTREL_TOOLS_PACKAGE kestrelcontrolsdk-tools)
set(KESTREL_PACKAGE_CONTACT "KestrelControlSDK developers <developers@kestrelcontrolsdk.example.org>")
set(KESTREL_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KestrelControlSDK)

install(TARGETS KestrelControlSDK EXPORT KestrelControlSDKTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES include/KestrelControlSDK.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

install(EXPORT KestrelControlSDKTargets NAMESPACE KestrelControlSDK::
        DESTINATION ${KESTREL_CMAKE_PACKAGE_DIR} COMPONENT dev)
configure_package_config_file(cmake/KestrelControlSDKConfig.cmake.in
  ${CMAKE_BINARY_DIR}/KestrelControlSDKConfig.cmake
  INSTALL_DESTINATION ${KESTREL_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KestrelControlSDKConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KestrelControlSDKConfig.cmake
              ${CMAKE_BINARY_DIR}/KestrelControlSDKConfigVersion.cmake
        DESTINATION ${KESTREL_CMAKE_PACKAGE_DIR} COMPONENT dev)

# The pkg-config file finds the prefix from its own folder, so an installed
# tree can be moved or unpacked anywhere and still be found with PKG_CONFIG_PATH.
set(KESTREL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KESTREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(KESTREL_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(KESTREL_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH prefix_from_pc_dir /prefix/${KESTREL_PKGCONFIG_DIR} /prefix)
  string(REGEX REPLACE "/$" "" prefix_from_pc_dir "${prefix_from_pc_dir}")
  set(KESTREL_PC_PREFIX "\${pcfiledir}/${prefix_from_pc_dir}")
  set(KESTREL_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(KESTREL_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/KestrelControlSDK.pc.in ${CMAKE_BINARY_DIR}/KestrelControlSDK.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/KestrelControlSDK.pc DESTINATION ${KESTREL_PKGCONFIG_DIR} COMPONENT dev)

# Every package carries the license as its copyright file and a changelog,
# both where Debian expects them (share/doc/<package>).
set(KESTREL_CHANGELOG ${CMAKE_BINARY_DIR}/changelog)
string(TIMESTAMP KESTREL_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(cmake/changelog.in ${KESTREL_CHANGELOG} @ONLY)
find_program(KESTREL_GZIP gzip REQUIRED)
# -n keeps the file's name and time out of the archive, so it is the same on every build.
execute_process(COMMAND ${KESTREL_GZIP} -9nf ${KESTREL_CHANGELOG} RESULT_VARIABLE gzip_result)
if(NOT gzip_result EQUAL 0)
  message(FATAL_ERROR "gzip could not compress ${KESTREL_CHANGELOG}")
endif()

# kestrel_install_package_docs(COMPONENT PACKAGE [EXCLUDE_FROM_ALL])
function(kestrel_install_package_docs component package)
  set(dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${dir} RENAME copyright COMPONENT ${component} ${ARGN})
  install(FILES ${KESTREL_CHANGELOG}.gz DESTINATION ${dir} COMPONENT ${component} ${ARGN})
endfunction()
kestrel_install_package_docs(runtime ${KESTREL_RUNTIME_PACKAGE})
kestrel_install_package_docs(dev ${KESTREL_DEV_PACKAGE})
if(NOT KESTREL_LIBRARY_ONLY)
  kestrel_install_package_docs(tools ${KESTREL_TOOLS_PACKAGE})
endif()

# The Python package, for the Debian package python3-kestrel only: Debian's
# interpreter reads /usr/lib/python3/dist-packages, but under any other prefix
# no interpreter reads that folder, so a plain `cmake --install` leaves it out
# (there `pip install ./python` installs the package). The dist-info folder lets
# pip and importlib.metadata see the package; with no RECORD in it pip leaves
# the removing to dpkg.
set(KESTREL_PYTHON_PACKAGE python3-kestrel)
set(KESTREL_PYTHON_DIR lib/python3/dist-packages)
install(DIRECTORY python/src/kestrel DESTINATION ${KESTREL_PYTHON_DIR} COMPONENT python EXCLUDE_FROM_ALL
        FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
configure_file(cmake/python/METADATA.in ${CMAKE_BINARY_DIR}/deb/python/METADATA @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/deb/python/METADATA cmake/python/INSTALLER
        DESTINATION ${KESTREL_PYTHON_DIR}/kestrel-${PROJECT_VERSION}.dist-info COMPONENT python EXCLUDE_FROM_ALL)
kestrel_install_package_docs(python ${KESTREL_PYTHON_PACKAGE} EXCLUDE_FROM_ALL)
