# SPDX-License-Identifier: MIT
# `cpack -G DEB` in the build folder makes one Debian package per install
# component, for the prefix /usr: the runtime (library and companions), the
# development files, and the tools, the latter two tied to the runtime of the
# same version.
set(KESTREL_PACKAGE_COMPONENTS runtime dev)
if(NOT KESTREL_LIBRARY_ONLY)
  list(APPEND KESTREL_PACKAGE_COMPONENTS tools)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrelcontrolsdk)
set(CPACK_PACKAGE_VENDOR "The KestrelControlSDK developers")
set(CPACK_PACKAGE_CONTACT "${KESTREL_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${KESTREL_PACKAGE_COMPONENTS})
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Hosts linked against 8.x need at least the version they were built with.
# Only the SDK enters the shlibs file: the companions have no soname version,
# since nothing links them (CPack says so in a warning for each).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
find_program(KESTREL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KESTREL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # The simulator links the encryption companion, which is in no installed
  # package while the packages are made; the tools' dependency on the runtime
  # package covers it.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${KESTREL_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
configure_file(${PROJECT_SOURCE_DIR}/cmake/deb/triggers ${CMAKE_BINARY_DIR}/deb/runtime/triggers COPYONLY)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/deb/runtime/triggers)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "control library for Kestrel device programmers
Lets host applications find Kestrel device programmers on Ethernet, USB and
serial lines, store programming images on them, run them and read back
errors, properties and timing, through 53 plain C functions.
.
This package holds the shared library, the companion libraries it loads by
name (encryption, USB driver access, FTDI-class probes) and the udev rule
that lets the logged-in user open the programmers on USB.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${KESTREL_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "control library for Kestrel device programmers - development files
The C header, the link-time library name, the CMake package
(find_package(KestrelControlSDK)) and the pkg-config file for building host
applications against the Kestrel control library.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${KESTREL_TOOLS_PACKAGE})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "control library for Kestrel device programmers - tools
The command-line tool kestrelctl, which finds programmers, stores, compares
and runs images (on several programmers at once) and reads errors, properties
and results (with its man page and bash completion); the programmer simulator kestrel-sim, which plays any number of
programmers on local addresses, pseudo-terminals and a simulated USB driver;
and kestrel-trace, which prints the library's trace files as plain lines.
The station service kestrel-station (with its systemd unit) runs a station's
programmers, jobs and run log over HTTP with a live page.")

# The Python package: pure Python, so one package for every architecture,
# loading the runtime package's library by its soname.
list(APPEND CPACK_COMPONENTS_ALL python)
set(CPACK_COMPONENT_PYTHON_DEPENDS runtime)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${KESTREL_PYTHON_PACKAGE})
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.8)")
# kestrel.RunLog loads the run log's library, which comes with the tools.
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS ${KESTREL_TOOLS_PACKAGE})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/cmake/deb/python/postinst ${PROJECT_SOURCE_DIR}/cmake/deb/python/prerm)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "control library for Kestrel device programmers - Python 3 package
The package kestrel for Python 3: finds Kestrel device programmers, connects
to them, stores, compares and runs images and reads errors, properties, the
screen and run metrics, through the installed control library (ctypes).
For a virtual environment, create it with --system-site-packages.")

include(CPack)
