# The Debian package, made by CPack from the install rules (`cpack -G DEB` in a build configured
# with prefix /usr; the `package` presets do it all): the install rules are the package's file
# list and the project's version is the package's, so nothing is said twice.
set(QV_PACKAGE_CONTACT "QV project <qv@example.com>")

# Installs `source` compressed as Debian wants it (gzip -9, no name or time in the header), as
# DESTINATION/<name>.gz. Compressed at configure time; a change to `source` configures again.
find_program(QV_GZIP gzip REQUIRED)
function(qv_install_gzipped source destination)
  get_filename_component(name "${source}" NAME)
  set(compressed "${CMAKE_BINARY_DIR}/gzipped/${destination}/${name}.gz")
  get_filename_component(folder "${compressed}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  execute_process(COMMAND "${QV_GZIP}" -9nc "${source}" OUTPUT_FILE "${compressed}"
                  COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  install(FILES "${compressed}" DESTINATION "${destination}")
endfunction()

# The package's changelog and copyright, in the documentation folder where Debian wants them.
# The changelog's date is the configure time's, or SOURCE_DATE_EPOCH's when that is set.
string(TIMESTAMP QV_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/debian/changelog.in "${CMAKE_BINARY_DIR}/packaging/changelog" @ONLY)
qv_install_gzipped("${CMAKE_BINARY_DIR}/packaging/changelog" "${CMAKE_INSTALL_DOCDIR}")
install(FILES packaging/debian/copyright DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The manual pages.
foreach(page qvreport.1 qvplist.1 varnoc.8)
  string(REGEX REPLACE "^.*\\." "" section "${page}")
  qv_install_gzipped("${PROJECT_SOURCE_DIR}/docs/man/${page}" "${CMAKE_INSTALL_MANDIR}/man${section}")
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${QV_PACKAGE_NAME}")
set(CPACK_PACKAGE_VENDOR "QV project")
set(CPACK_PACKAGE_CONTACT "${QV_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "configuration-profiles reporter with its report host and management service")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "qvreport builds a system report from reporter plug-in bundles. This package
ships it with the reporter that lists the configuration profiles installed
on the device and for the user, and with varnoc, the device-management client
service that serves them: a system daemon and a per-user agent, both started
on demand by their systemd sockets.")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(QV_PACKAGE_FILE
    "${CMAKE_BINARY_DIR}/${QV_PACKAGE_NAME}_${PROJECT_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# Dependencies from the shared objects (dpkg-shlibdeps); the package's own libraries are given a
# shlibs file, so that what links them is resolved against this package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}/platform"
    "${CMAKE_BINARY_DIR}/QVSupport")
# The maintainer scripts run deb-systemd-helper --user, which came with this version.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.58)")
# The web console's page (<datadir>/cockpit/qv-profiles) is of use where the console is.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cockpit")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/packaging/debian/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/debian/prerm" "${PROJECT_SOURCE_DIR}/packaging/debian/postrm"
    "${PROJECT_SOURCE_DIR}/packaging/debian/triggers")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
