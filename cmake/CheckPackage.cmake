# Builds the Debian package into a temporary directory and checks what is in
# it: every program the build made, the manual pages, the samples and the
# systemd unit, all under /usr, with dependencies and no maintainer scripts.
# cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DVERSION=... -DCPACK=... -P CheckPackage.cmake

cmake_minimum_required(VERSION 3.20)

function(fail)
  string(JOIN "" message ${ARGN})
  if(work)
    file(REMOVE_RECURSE ${work})
  endif()
  message(FATAL_ERROR "${message}")
endfunction()

function(run output)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    fail("${ARGN} failed (${status}):\n${out}\n${err}")
  endif()
  set(${output} "${out}" PARENT_SCOPE)
endfunction()

run(work mktemp -d)
string(STRIP "${work}" work)
run(cpack_output ${CPACK} -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${work})

run(arch dpkg --print-architecture)
string(STRIP "${arch}" arch)
set(deb ${work}/korvex_${VERSION}_${arch}.deb)
if(NOT EXISTS ${deb})
  file(GLOB made ${work}/*.deb)
  fail("expected ${deb}, cpack made: ${made}\n${cpack_output}")
endif()

run(listing dpkg-deb -c ${deb})
run(depends dpkg-deb -f ${deb} Depends)
run(fields dpkg-deb -f ${deb} Package Version)
run(control dpkg-deb -I ${deb})
message(STATUS "Contents of ${deb}:\n${listing}")
message(STATUS "Fields:\n${fields}Depends: ${depends}")

# Paths as "usr/bin/korvex" (dpkg-deb -c writes "./usr/bin/korvex").
string(REGEX MATCHALL "\\./[^\n]*" entries "${listing}")
set(paths)
foreach(entry ${entries})
  string(REGEX REPLACE "^\\./" "" path "${entry}")
  string(REGEX REPLACE "/$" "" path "${path}")
  string(REGEX REPLACE " -> .*$" "" path "${path}")
  if(NOT path STREQUAL "")
    list(APPEND paths ${path})
  endif()
endforeach()

set(expected
  usr/bin/korvex
  usr/bin/korvex-loop
  usr/bin/korvex-node
  usr/bin/korvex-stats
  usr/bin/korvex-vmodem
  usr/lib/systemd/system/korvex@.service
  usr/lib/systemd/system/korvex-vmodem@.service
  usr/lib/systemd/system/korvex-hunt.service
  usr/share/doc/korvex/README.md
  usr/share/doc/korvex/LICENSE
  usr/share/doc/korvex/copyright
  usr/share/doc/korvex/changelog.gz
  usr/share/doc/korvex/tools/vmodem/README.md
  usr/share/doc/korvex/examples/korvex-hunt.env
  usr/share/doc/korvex/examples/korvex@.service
  usr/share/doc/korvex/examples/KORVEX.CFG
  usr/share/doc/korvex/examples/korvex-loop.conf
  usr/share/man/man1/korvex.1.gz
  usr/share/man/man1/korvex-vmodem.1.gz
  usr/share/man/man1/korvex-loop.1.gz
  usr/share/man/man1/korvex-node.1.gz
  usr/share/man/man1/korvex-stats.1.gz
  usr/share/man/man5/korvex.cfg.5.gz)
# Every korvex-* program the build made belongs in the package.
file(GLOB built_tools LIST_DIRECTORIES false RELATIVE ${BUILD_DIR}/tools ${BUILD_DIR}/tools/korvex-*)
foreach(tool ${built_tools})
  list(APPEND expected usr/bin/${tool})
endforeach()
list(REMOVE_DUPLICATES expected)
foreach(path ${expected})
  if(NOT path IN_LIST paths)
    fail("${path} is missing from the package")
  endif()
endforeach()

foreach(path ${paths})
  if(NOT path MATCHES "^usr(/|$)")
    fail("${path} lies outside /usr")
  endif()
endforeach()

if(NOT fields MATCHES "Package: korvex\n" OR NOT fields MATCHES "Version: ${VERSION}\n")
  fail("wrong package fields:\n${fields}")
endif()
string(STRIP "${depends}" depends)
if(depends STREQUAL "" OR NOT depends MATCHES "libc6")
  fail("Depends should name the shared libraries' packages, is '${depends}'")
endif()
foreach(script preinst postinst prerm postrm)
  if(control MATCHES " ${script}\n" OR control MATCHES " ${script} ")
    fail("the package has a ${script} script:\n${control}")
  endif()
endforeach()

# The files unpacked: the units name the programs where the package puts
# them, and systemd-analyze finds nothing wrong with them when it is there.
set(tree ${work}/tree)
run(unpacked dpkg-deb -x ${deb} ${tree})
file(READ ${tree}/usr/share/doc/korvex/copyright copyright)
if(NOT copyright MATCHES "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
   OR NOT copyright MATCHES "\nCopyright: 2026 KORVEX developers\n" OR NOT copyright MATCHES "\nLicense: Expat\n Permission")
  fail("the copyright file is not the machine-readable form of LICENSE:\n${copyright}")
endif()
run(changelog gzip -dc ${tree}/usr/share/doc/korvex/changelog.gz)
if(NOT changelog MATCHES "^korvex \\(${VERSION}\\) ")
  fail("the changelog does not begin with version ${VERSION}:\n${changelog}")
endif()
set(verified ${work}/units)
file(MAKE_DIRECTORY ${verified})
file(GLOB units RELATIVE ${tree}/usr/lib/systemd/system ${tree}/usr/lib/systemd/system/*.service)
foreach(unit ${units})
  file(READ ${tree}/usr/lib/systemd/system/${unit} text)
  if(text MATCHES "/usr/local/")
    fail("${unit} names /usr/local:\n${text}")
  endif()
  string(REGEX MATCHALL "Exec[A-Za-z]+=[^ \n]+" commands "${text}")
  foreach(command ${commands})
    string(REGEX REPLACE "^Exec[A-Za-z]+=" "" program "${command}")
    if(NOT EXISTS ${tree}${program} AND NOT program STREQUAL "/usr/bin/tmux")
      fail("${unit}: ${program} is not in the package")
    endif()
  endforeach()
  # The programs as unpacked, so that the unit can be verified here.
  string(REPLACE "=/usr/bin/" "=${tree}/usr/bin/" text "${text}")
  file(WRITE ${verified}/${unit} "${text}")
endforeach()
find_program(SYSTEMD_ANALYZE systemd-analyze)
if(SYSTEMD_ANALYZE)
  file(CREATE_LINK korvex@.service ${verified}/korvex@node1.service SYMBOLIC)
  file(CREATE_LINK korvex-vmodem@.service ${verified}/korvex-vmodem@node1.service SYMBOLIC)
  execute_process(
    COMMAND env MANPATH=${tree}/usr/share/man ${SYSTEMD_ANALYZE} verify
            ${verified}/korvex@node1.service ${verified}/korvex-vmodem@node1.service ${verified}/korvex-hunt.service
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
    fail("systemd-analyze verify on the package's units (${status}):\n${out}${err}")
  endif()
  message(STATUS "systemd-analyze verify: the package's units are sound")
endif()

file(REMOVE_RECURSE ${work})
