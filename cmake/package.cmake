# The Debian package "noreth-drive": what `cmake --install` puts under the prefix (both programs
# in one folder, the desktop entry and the icon), its library dependencies found by
# dpkg-shlibdeps. Build it from a Release build with `cpack -G DEB` (see the README).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME noreth-drive)
set(CPACK_PACKAGE_VERSION ${NORETH_DESKTOP_VERSION})
set(CPACK_PACKAGE_VENDOR "Noreth")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Noreth Drive desktop application and sync agent")
set(CPACK_PACKAGE_DESCRIPTION
  "The Linux client of the Noreth Drive cloud storage service: the desktop application, which\n\
shows the drive's web app, signs in and shows a tray item, and the per-user sync agent, which\n\
keeps mirrored folders and pinned files in step with the drive.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Noreth Drive for Linux <drive-linux@noreth.com>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A secret store for the session (any Secret Service provider will do).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS gnome-keyring)
include(CPack)
