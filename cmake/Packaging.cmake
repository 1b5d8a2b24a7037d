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
# Written in a directory of this install's own, as installs into several
# prefixes may run at once.
install(CODE "
  string(MD5 units_for \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  string(RANDOM LENGTH 16 units_run)
  set(units_made \"${PROJECT_BINARY_DIR}/units/\${units_for}-\${units_run}\")
  file(MAKE_DIRECTORY \"\${units_made}\")
  set(units_list)
  foreach(unit ${KORVEX_UNITS})
    file(READ \"${PROJECT_SOURCE_DIR}/examples/\${unit}\" text)
    string(REPLACE \"/usr/local/bin/\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\" text \"\${text}\")
    string(REPLACE \"/usr/local/share/doc/korvex/\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/\" text \"\${text}\")
    file(WRITE \"\${units_made}/\${unit}\" \"\${text}\")
    list(APPEND units_list \"\${units_made}/\${unit}\")
  endforeach()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE FILES \${units_list})
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/examples\" TYPE FILE FILES \${units_list})
  file(REMOVE_RECURSE \"\${units_made}\")
")

# The licence, its machine-readable Debian form made from it, the changelog
# (compressed as Debian has it) and the virtual modem's README, where the
# README's link to it finds it.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/tools/vmodem/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/tools/vmodem)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" copyright_line "${license_text}")
string(REGEX REPLACE "\\. All rights reserved\\.$" "" copyright_holder "${CMAKE_MATCH_1}")
string(REGEX REPLACE "^MIT License\n\nCopyright [^\n]*\n\n" "" license_body "${license_text}")
string(REGEX REPLACE "\n$" "" license_body "${license_body}")
string(REGEX REPLACE "\n\n" "\n.\n" license_body "${license_body}")
string(REGEX REPLACE "\n" "\n " license_body "${license_body}")
file(WRITE ${PROJECT_BINARY_DIR}/debian/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: korvex
Upstream-Contact: KORVEX maintainers <korvex@localhost>

Files: *
Copyright: ${copyright_holder}
License: Expat

License: Expat
 ${license_body}
")
install(FILES ${PROJECT_BINARY_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
find_program(GZIP_FOR_CHANGELOG gzip REQUIRED)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${GZIP_FOR_CHANGELOG} -9 -n -c ${PROJECT_SOURCE_DIR}/cmake/debian/changelog > ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The changelog's newest entry is of this version.
file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/debian/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^korvex \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/debian/changelog begins with '${changelog_top}', not with version ${PROJECT_VERSION}")
endif()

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
the wrapper korvex-loop, the node starter korvex-node, the virtual modem
korvex-vmodem, the call statistics korvex-stats, their manual pages, samples
and systemd units for the nodes and the modem (not enabled).")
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
