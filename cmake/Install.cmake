# What `cmake --install` puts where (GNUInstallDirs), and the Debian packages CPack makes of it.
#
# The program is installed as "quadrelle-updater": /usr/bin is shared by every package of a
# distribution, and a bare "Updater" (or "updater") names no product, so sooner or later
# another package ships the same file. The build tree keeps build/Updater, and the usage
# text keeps its documented name.
set(UPDATER_INSTALLED_NAME quadrelle-updater)

# Folders outside the GNU set: relative, so that the prefix (and DESTDIR) apply to them too.
set(UPDATER_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING "udev rules folder: below the prefix, or absolute")
set(UPDATER_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
    CACHE STRING "bash-completion folder, below the prefix")

install(PROGRAMS $<TARGET_FILE:Updater> DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME ${UPDATER_INSTALLED_NAME} COMPONENT Runtime)
# A renamed program is not a target install, which --strip (and CPack) would strip by itself.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\"
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${UPDATER_INSTALLED_NAME}\")
  endif()" COMPONENT Runtime)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/udev/60-quadrelle.rules
        DESTINATION ${UPDATER_UDEV_RULES_DIR} COMPONENT Runtime)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/${UPDATER_INSTALLED_NAME}
        DESTINATION ${UPDATER_BASH_COMPLETION_DIR} COMPONENT Runtime)

# The man page takes the version from the project; it is installed compressed, as Debian's
# policy asks (-n keeps the build's time stamp out of the archive).
find_program(GZIP_PROGRAM gzip REQUIRED)
configure_file(${CMAKE_SOURCE_DIR}/packaging/man/${UPDATER_INSTALLED_NAME}.1.in
               ${CMAKE_BINARY_DIR}/man/${UPDATER_INSTALLED_NAME}.1 @ONLY)
set(UPDATER_MAN_PAGE ${CMAKE_BINARY_DIR}/man/${UPDATER_INSTALLED_NAME}.1.gz)
add_custom_command(OUTPUT ${UPDATER_MAN_PAGE}
  COMMAND ${GZIP_PROGRAM} -9nkf ${CMAKE_BINARY_DIR}/man/${UPDATER_INSTALLED_NAME}.1
  DEPENDS ${CMAKE_BINARY_DIR}/man/${UPDATER_INSTALLED_NAME}.1 VERBATIM)
add_custom_target(man_page ALL DEPENDS ${UPDATER_MAN_PAGE})
install(FILES ${UPDATER_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)

# Two packages: the program with its rules, man page and completion; and the library for
# people who build against it. Dependencies of the program come from dpkg-shlibdeps.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${UPDATER_INSTALLED_NAME})
set(CPACK_PACKAGE_VENDOR "Vantorix")
set(UPDATER_PACKAGE_CONTACT "Vantorix Quadrelle support <support@vantorix.com>"
    CACHE STRING "Maintainer field of the Debian packages")
set(CPACK_PACKAGE_CONTACT "${UPDATER_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Firmware maintenance tool for Quadrelle USB hubs and modules")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${UPDATER_INSTALLED_NAME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "udev")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/deb/postinst ${CMAKE_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Firmware maintenance tool for Quadrelle USB hubs and modules\nDiscovers Quadrelle modules on USB and TCP/IP, downloads firmware from the update\nserver, writes it into modules and recovers modules through the chip's boot ROM.\nIncludes udev rules that give the logged-in user access to the modules.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libquadrelle2-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# A static library: its users link what it links.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libusb-1.0-0-dev, libczmq-dev, libzmq3-dev, pkg-config")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Quadrelle2 device-link library (static) and its headers\nOpens Quadrelle modules over USB or TCP/IP, exchanges packets and entity values with\nthem and shares a module over the network. find_package(Quadrelle2) and\npkg-config quadrelle2 both work.")

include(CPack)
