# What `cmake --install` puts in place, and the Debian package CPack builds
# from it (`cpack -G DEB` in the build folder, or scripts/package.sh).
#
# Installed: the programs a user runs, their manual pages, their bash
# completions, the README and the copyright notes. Tests, benchmarks, fuzz
# targets and the stand-alone substitute servers stay in the build tree.
include(GNUInstallDirs)
include(cmake/ManPages.cmake)

install(TARGETS meshward-test meshward-lab meshward-suite RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Bash completion of the three programs, where bash-completion looks for them.
install(FILES packaging/completions/meshward-test packaging/completions/meshward-suite
              packaging/completions/meshward-lab
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

set(MW_PACKAGE_MAINTAINER "meshward-test maintainers <maintainers@meshward.example.com>"
    CACHE STRING "Maintainer field of the Debian package")
# A native package keeps its changelog as changelog.gz.
set(MW_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog)
configure_file(packaging/changelog.in ${MW_CHANGELOG} @ONLY)
add_custom_command(
  OUTPUT ${MW_CHANGELOG}.gz
  COMMAND gzip -9nkf ${MW_CHANGELOG}
  DEPENDS ${MW_CHANGELOG}
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${MW_CHANGELOG}.gz)
install(FILES ${MW_CHANGELOG}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# meshward-test has no --version option, and its help text is fixed: the
# longest command name stands one blank from its text there, which help2man
# would take for running text, so the page gets two blanks.
mw_add_manpage(meshward-test NAME "integration tests of a meshward WireGuard mesh"
               VERSION_STRING "meshward-test ${PROJECT_VERSION}"
               INCLUDE ${PROJECT_SOURCE_DIR}/packaging/meshward-test.h2m
               HELP_FILTER "s/^  deleteEgressSnapshot /& /")
mw_add_manpage(meshward-lab NAME "a meshward deployment on one machine, for meshward-test"
               INCLUDE ${PROJECT_SOURCE_DIR}/packaging/meshward-lab.h2m)
mw_add_manpage(meshward-suite NAME "whole runs of meshward-test scenarios, with reports")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME meshward-test)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${MW_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "integration-test harness for a meshward WireGuard mesh")
# The long description as the package shows it, lines of at most 80.
set(CPACK_PACKAGE_DESCRIPTION
    "meshward-test runs one scenario per command against a live meshward
deployment: the management server's REST API, the mesh machines reached
over SSH and the DigitalOcean API. Each command prints one result line
(true or false for a test) and writes JSON log records.

meshward-suite runs a list of scenarios in one go, with progress, a run
folder of logs, JUnit XML, a summary and an HTML report, and diagnostics
of every machine after a failure.

meshward-lab stands up a complete deployment on one machine, without any
cloud: network namespaces with a real sshd each, wireguard-go interfaces,
a substitute management server and a substitute DigitalOcean API.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The packages of the programs meshward-lab and its machines run, one a line
# in packaging/depends (a test holds it to the lab's list of programs).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/depends)
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/depends MW_DEPENDS REGEX "^[a-z0-9]")
string(JOIN ", " CPACK_DEBIAN_PACKAGE_DEPENDS ${MW_DEPENDS})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
