# The installed form: the three programs and the uninstaller in one folder,
# <prefix>/lib/quorvel/, where the desktop program finds its core and the safe uninstall
# finds the uninstaller; <prefix>/bin/quorvel links to the desktop program; a menu entry
# with the icon. `cmake --install <build> --prefix <dir>` lays it out; CPack's DEB generator
# packs the same install as quorvel_<version>_<arch>.deb (prefix /usr), its dependencies
# read from the programs' shared libraries by dpkg-shlibdeps.

set(QUORVEL_PROGRAM_FOLDER lib/quorvel)
set(quorvel_programs quorvel quorvel-core quorvel-askpass quorvel-uninstall)
foreach(program IN LISTS quorvel_programs)
  if(NOT TARGET ${program})
    message(STATUS "install: ${program} is not built in this tree; no install rules")
    return()
  endif()
endforeach()

install(TARGETS ${quorvel_programs} RUNTIME DESTINATION ${QUORVEL_PROGRAM_FOLDER})

# A build with shared project libraries (the test build) installs them beside the programs,
# which find them there through their $ORIGIN run path.
if(QUORVEL_SHARED_LIBS)
  get_property(modules GLOBAL PROPERTY QUORVEL_MODULES)
  set(shared_modules)
  foreach(module IN LISTS modules)
    get_target_property(kind ${module} TYPE)
    if(kind STREQUAL "SHARED_LIBRARY")
      list(APPEND shared_modules ${module})
    endif()
  endforeach()
  install(TARGETS ${shared_modules} LIBRARY DESTINATION ${QUORVEL_PROGRAM_FOLDER})
endif()

# bin/quorvel: a relative link, so the install moves with its prefix (and DESTDIR).
install(CODE "
  set(bin_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(MAKE_DIRECTORY \"\${bin_dir}\")
  file(REMOVE \"\${bin_dir}/quorvel\")
  file(CREATE_LINK ../${QUORVEL_PROGRAM_FOLDER}/quorvel \"\${bin_dir}/quorvel\" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/bin/quorvel\")
")

# The menu entry names the programs by their absolute installed paths.
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/quorvel.desktop.in\" entry)
  string(REPLACE \"@QUORVEL_BIN@\" \"\${CMAKE_INSTALL_PREFIX}/bin/quorvel\" entry \"\${entry}\")
  string(REPLACE \"@QUORVEL_UNINSTALLER@\" \"\${CMAKE_INSTALL_PREFIX}/${QUORVEL_PROGRAM_FOLDER}/uninstall\" entry \"\${entry}\")
  set(apps \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/share/applications\")
  file(MAKE_DIRECTORY \"\${apps}\")
  file(WRITE \"\${apps}/quorvel.desktop\" \"\${entry}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${CMAKE_INSTALL_PREFIX}/share/applications/quorvel.desktop\")
")
set(icons ${PROJECT_SOURCE_DIR}/assets/public)
install(FILES ${icons}/icons/32x32.png DESTINATION share/icons/hicolor/32x32/apps RENAME quorvel.png)
install(FILES ${icons}/icons/128x128.png DESTINATION share/icons/hicolor/128x128/apps RENAME quorvel.png)
install(FILES ${icons}/quorvel-icon.png DESTINATION share/icons/hicolor/256x256/apps RENAME quorvel.png)

# ---- the Debian package ----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorvel)
set(CPACK_PACKAGE_VENDOR QUORVEL)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "QUORVEL <support@quorvel.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Grid and signal trading platform for Binance USDT-margined futures")
# One string: set() with two strings would make a list, and the package's text would carry a ';'.
set(CPACK_PACKAGE_DESCRIPTION
    "The desktop program (quorvel), its trading core (quorvel-core) and the SSH password prompt \
(quorvel-askpass), with a menu entry and a safe uninstaller.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Relative to the package's staging root, where dpkg-shlibdeps runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS usr/${QUORVEL_PROGRAM_FOLDER})
# What the programs use when it is there: the system's SSH client and pkexec (the remote
# server set-up, the uninstall), the tray's indicator library and notify-send (the core's
# tray and balloons).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "openssh-client, pkexec, libayatana-appindicator3-1, libnotify-bin")
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
include(CPack)
