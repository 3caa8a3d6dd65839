# Installation and the Debian package (cpack -G DEB in a build directory):
#   /usr/bin/udp-driver, /usr/bin/udp-driver-script
#   /etc/udp-driver/config.yaml        (conffile, 0640 root:udp-driver)
#   /etc/default/udp-driver            (conffile: identity flags, CONFIG_PORT)
#   /lib/systemd/system/udp-driver.service
#   /usr/share/doc/udp-driver/         (README, architecture, script and message references, examples)
#   /usr/share/udp-driver/udp-driver-scripts.d.ts  (editor typings of the script globals)
# The maintainer scripts in packaging/ create the system user udp-driver.
include(GNUInstallDirs)

install(TARGETS udp-driver udp-driver-script RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/etc/config.yaml DESTINATION /etc/udp-driver)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/default DESTINATION /etc/default RENAME udp-driver)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/udp-driver.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/ARCHITECTURE.md
              ${PROJECT_SOURCE_DIR}/docs/SCRIPTS.md ${PROJECT_SOURCE_DIR}/docs/MESSAGES.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/udp-driver-scripts.d.ts DESTINATION ${CMAKE_INSTALL_DATADIR}/udp-driver)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME udp-driver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "udp-driver maintainers <udp-driver@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "UDP device driver of the IoT platform")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Receives device datagrams, runs the user's JavaScript parse script on them and publishes exact tag values "
    "as JSON on MQTT, RabbitMQ or Kafka; serves the platform's driver manager over gRPC. Includes "
    "udp-driver-script, which runs a table's scripts offline.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debug sections stay in the build tree; the exported symbols that call
# stacks name survive stripping.
set(CPACK_STRIP_FILES ON)
include(CPack)
