# SPDX-License-Identifier: Apache-2.0
# `cpack -G DEB` from the build tree: an installable .deb laid out as Debian
# lays out its own: the binary in /usr/bin with deregister-service as a link
# to it, the manual pages, and in /usr/share/doc/register-service the
# copyright, the changelog, the README and the examples. Depends comes from
# dpkg-shlibdeps (which needs `file`).
set(REGISTER_PACKAGE_MAINTAINER "register-service maintainers <register-service@example.org>" CACHE STRING
    "Maintainer of the .deb: a name and a mail address that reaches them")

# Debian wants the changelog and manual page compressed at the highest level,
# without a name or time stamp in the header.
find_program(GZIP_PROGRAM gzip REQUIRED)
configure_file(packaging/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
# The manual page gives the agent's default host as this build has it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/doc/register-service.1)
file(READ ${PROJECT_SOURCE_DIR}/doc/register-service.1 _page)
string(REPLACE "Default:\n.BR registry ." "Default:\n.BR ${REGISTER_DEFAULT_REGISTRY_HOST} ." _page "${_page}")
set(_written)
if(EXISTS ${CMAKE_BINARY_DIR}/register-service.1)
  file(READ ${CMAKE_BINARY_DIR}/register-service.1 _written)
endif()
if(NOT _written STREQUAL _page)
  file(WRITE ${CMAKE_BINARY_DIR}/register-service.1 "${_page}")
endif()

set(_compressed)
foreach(_file ${CMAKE_BINARY_DIR}/changelog ${CMAKE_BINARY_DIR}/register-service.1
              ${PROJECT_SOURCE_DIR}/doc/deregister-service.1)
  get_filename_component(_name ${_file} NAME)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${_name}.gz
    COMMAND ${GZIP_PROGRAM} -9nc ${_file} > ${CMAKE_BINARY_DIR}/${_name}.gz
    DEPENDS ${_file} VERBATIM)
  list(APPEND _compressed ${CMAKE_BINARY_DIR}/${_name}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${_compressed})

install(FILES ${CMAKE_BINARY_DIR}/register-service.1.gz ${CMAKE_BINARY_DIR}/deregister-service.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz packaging/copyright README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES examples/app.config examples/entrypoint.sh examples/register-web.service examples/register@.service
              examples/pod.yaml examples/web-supervised.service
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The self-contained build carries libcurl inside, and is not position-
# independent, by design (see Curl.cmake and Position.cmake), so lintian is told so.
if(REGISTER_STATIC)
  file(WRITE ${CMAKE_BINARY_DIR}/lintian-overrides
       "# Linked statically on purpose, libc included: one file that runs in any image, with no loader.\n"
       "register-service: statically-linked-binary [usr/bin/register-service]\n"
       "register-service: embedded-library curl [usr/bin/register-service]\n")
elseif(REGISTER_SELF_CONTAINED)
  file(WRITE ${CMAKE_BINARY_DIR}/lintian-overrides
       "# Linked statically on purpose: a binary whose only shared library is glibc.\n"
       "register-service: embedded-library curl [usr/bin/register-service]\n"
       "# Not a PIE on purpose: relocating it at every start costs a tenth of a run's memory.\n"
       "register-service: hardening-no-pie [usr/bin/register-service]\n")
endif()
if(REGISTER_SELF_CONTAINED)
  install(FILES ${CMAKE_BINARY_DIR}/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME register-service)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME register-service)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${REGISTER_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "registers a service instance with its local registry agent")
# The extended description, wrapped as Debian wants it; CPack puts the
# summary before it and a blank before each line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "For containers, hosts and VMs: it reads the registration template
/.app.config, puts the machine's own address in place of every __IP__, and
registers the result with the registry agent through its HTTP API over
HTTPS. As register-service -- PROGRAM it supervises the service for its
whole life: registers it, runs it, keeps the registration while it runs,
and deregisters it first at its stop. Alone it is a one-shot deployment
step, with deregister-service for the stop. It reports the outcome as log
lines on standard error and through its exit status.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/DebInstalledSize.cmake)
include(CPack)
