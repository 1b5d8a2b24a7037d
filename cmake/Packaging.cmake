# What cmake --install puts beside the programs and manual pages, and the
# Debian package made of it all (scripts/package). The version is the one
# of project() at the top, which korvex --version prints too.

# Samples for the sysop to copy, and the systemd units where systemd looks
# for units (installed, never enabled). The units' samples name the programs
# under /usr/local; installed, they name them where this install puts them,
# which for the package (CPack) is known only as it installs.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        USE_SOURCE_PERMISSIONS PATTERN "*.service" EXCLUDE)
set(KORVEX_UNITS korvex@.service korvex-vmodem@.service korvex-hunt.service)
install(CODE "
  set(units_source \"${PROJECT_SOURCE_DIR}/examples\")
  set(units_made \"${PROJECT_BINARY_DIR}/units\")
  file(MAKE_DIRECTORY \"\${units_made}\")
  foreach(unit ${KORVEX_UNITS})
    file(READ \"\${units_source}/\${unit}\" text)
    string(REPLACE \"/usr/local/bin/\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\" text \"\${text}\")
    string(REPLACE \"/usr/local/share/doc/korvex/\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/\" text \"\${text}\")
    file(WRITE \"\${units_made}/\${unit}\" \"\${text}\")
  endforeach()
")
foreach(unit ${KORVEX_UNITS})
  install(FILES ${PROJECT_BINARY_DIR}/units/${unit} DESTINATION lib/systemd/system)
  install(FILES ${PROJECT_BINARY_DIR}/units/${unit} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "KORVEX maintainers <korvex@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "answering front end for a BBS and fax line")
# The long description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "KORVEX watches a modem line that serves a bulletin-board system and a fax
receiver, answers on the configured ring, tells fax callers from BBS callers,
logs the call and hands it over by its exit code. The package holds korvex,
the wrapper korvex-loop, the virtual modem korvex-vmodem, the call statistics
korvex-stats, their manual pages, samples and a systemd template unit (not
enabled).")
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# korvex_<version>_<arch>.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# korvex-node runs a node under tmux; the stand-in BBS and fax of the samples are Python.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tmux")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3, lrzsz, telnet")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The package is installed with DESTDIR and the prefix /usr, so that what
# is written into the units at install time is /usr and not the staging
# directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# No maintainer scripts: the package owns files under /usr only, so removing
# it never touches a sysop's directories.
include(CPack)

# The package built into a temporary directory and looked at with dpkg-deb.
find_program(DPKG_DEB dpkg-deb)
if(DPKG_DEB)
  add_test(NAME package.contents
    COMMAND ${CMAKE_COMMAND}
            -DBUILD_DIR=${PROJECT_BINARY_DIR}
            -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DVERSION=${PROJECT_VERSION}
            -DCPACK=${CMAKE_CPACK_COMMAND}
            -P ${PROJECT_SOURCE_DIR}/cmake/CheckPackage.cmake)
  set_tests_properties(package.contents PROPERTIES LABELS package TIMEOUT 120 RUN_SERIAL TRUE)
endif()
