# `cpack -G DEB` from the build tree: an installable .deb with the binary in
# /usr/bin, and the README and an example template in
# /usr/share/doc/register-service. Depends comes from dpkg-shlibdeps.
include(GNUInstallDirs)
install(FILES README.md examples/app.config DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME register-service)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "registers a service instance with its local registry agent")
set(CPACK_PACKAGE_DESCRIPTION "A one-shot deployment step: reads /.app.config, puts the machine's own \
address in place of every __IP__, and registers the result with the registry agent over HTTPS.")
set(CPACK_PACKAGE_CONTACT "register-service maintainers <register-service@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
