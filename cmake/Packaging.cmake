# Install rules and the Debian package for Halvorn.
#
# Included from the top-level CMakeLists.txt after the halvorn target exists:
#   cmake --install <build> --prefix /usr/local     installs the program, its manual page, menu
#                                                   entry and icon, the user's document and the
#                                                   service
#   cpack -G DEB    (run in the build directory)    makes halvorn_<version>_<arch>.deb
#
# Only the program itself is installed: the static libraries it is built from, the tests and the
# benchmarks stay in the build tree.

include(GNUInstallDirs)

set(HALVORN_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# Qt's project setup gives installed programs a run path relative to themselves, for libraries
# installed beside them. Halvorn links only against system libraries, and a Debian package must
# not carry a run path.
set_target_properties(halvorn PROPERTIES INSTALL_RPATH "")

install(TARGETS halvorn
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The menu entry and its icon only where there is a window to open.
if(HALVORN_GUI)
    install(FILES ${HALVORN_PACKAGING_DIR}/halvorn.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    # A scalable icon is all the hicolor theme needs; desktops render the sizes they show from it.
    install(FILES ${HALVORN_PACKAGING_DIR}/halvorn.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
install(FILES ${HALVORN_PACKAGING_DIR}/halvorn.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The user's document is the README's user part, cut out as it is installed (cmake/UserDoc.cmake),
# with the picture and the documents it links to beside it, so its links hold there too.
set(HALVORN_USER_DOC ${PROJECT_BINARY_DIR}/doc/README.md)
install(CODE "
    set(HALVORN_README \"${PROJECT_SOURCE_DIR}/README.md\")
    set(HALVORN_USER_DOC \"${HALVORN_USER_DOC}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/UserDoc.cmake\")
")
install(FILES ${HALVORN_USER_DOC}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/halvorn)
install(FILES
        ${PROJECT_SOURCE_DIR}/docs/halvorn-window.png
        ${PROJECT_SOURCE_DIR}/docs/performance.md
        ${PROJECT_SOURCE_DIR}/docs/design.md
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/halvorn/docs)

# The service halvorn@NAME (systemd), which runs the installed program: recording around the clock
# without a display. Its example configuration goes with the documentation.
set(HALVORN_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Where the systemd unit is installed, relative to the prefix")
# The program's path is known only when installing: cpack installs under /usr whatever prefix the
# build was configured with.
install(CODE "
    set(HALVORN_UNIT_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/halvorn\")
    configure_file(\"${HALVORN_PACKAGING_DIR}/halvorn@.service.in\"
        \"${PROJECT_BINARY_DIR}/packaging/halvorn@.service\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/packaging/halvorn@.service
    DESTINATION ${HALVORN_SYSTEMD_UNIT_DIR})
install(FILES ${HALVORN_PACKAGING_DIR}/halvorn-example.conf
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/halvorn/examples
    RENAME news.conf)
install(FILES ${HALVORN_PACKAGING_DIR}/halvorn-rcvbuf.conf
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/halvorn/examples
    RENAME rcvbuf.conf)

# --- CPack: a Debian package ---------------------------------------------------------------------
set(CPACK_PACKAGE_NAME halvorn)
set(CPACK_PACKAGE_VENDOR "Halvorn")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "record a live UDP or multicast stream into a file")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://halvorn.example.org")
set(CPACK_PACKAGE_CONTACT "Halvorn developers <halvorn@example.org>")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${CPACK_PACKAGE_HOMEPAGE_URL}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# The summary above is the package's synopsis; this is the long text under it. CPack indents
# every line and turns the empty line into the paragraph break the control file wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Halvorn is a small desktop program that receives UDP datagrams sent to a
local port, or to an IPv4 multicast group it joins, and writes their
payloads to a file back to back, byte for byte, with nothing added.

It shows the number of bytes received and the time elapsed while it records.")

# The Qt and C++ runtime libraries come from dpkg-shlibdeps (package dpkg-dev at build time).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The X11 platform plugin is loaded at run time, so dpkg-shlibdeps cannot see it: without it the
# program does not start. CPack adds the libraries it finds to this list.
if(HALVORN_GUI)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
    # For the icon theme the icon is installed into.
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "hicolor-icon-theme, libqt6svg6, fonts-dejavu-extra")
endif()

include(CPack)
