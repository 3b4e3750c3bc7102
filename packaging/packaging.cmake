# Two Debian packages from one CPack run (scripts/package):
#   lumafern            the client: the program, the cr-sqlite extension, the desktop entry and
#                       the icons under /usr (component `client`);
#   lumafern-signaling  the signaling server and its load tool, its systemd unit and its
#                       settings file in /etc (component `signaling`).
# Both carry what Debian asks of every package: a copyright file, a changelog and a manual page
# for every program (help2man writes them from --help). Library dependencies come from
# dpkg-shlibdeps.

include(GNUInstallDirs)

# The changelog's newest entry names the version being packaged.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog LUMAFERN_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT LUMAFERN_CHANGELOG_TOP MATCHES "^lumafern \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is not version ${PROJECT_VERSION}")
endif()

# The manual pages carry the date of the newest changelog entry: the same sources write the
# same bytes.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog LUMAFERN_CHANGELOG_DATE REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- .*>  " "" LUMAFERN_CHANGELOG_DATE "${LUMAFERN_CHANGELOG_DATE}")
execute_process(COMMAND date -d "${LUMAFERN_CHANGELOG_DATE}" +%s
                OUTPUT_VARIABLE LUMAFERN_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)

set(LUMAFERN_DOC_DIR ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${LUMAFERN_DOC_DIR}/man)
add_custom_command(
  OUTPUT ${LUMAFERN_DOC_DIR}/changelog.gz
  COMMAND gzip -9nc ${CMAKE_CURRENT_LIST_DIR}/changelog > ${LUMAFERN_DOC_DIR}/changelog.gz
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog
  VERBATIM)

find_program(HELP2MAN help2man)
if(NOT HELP2MAN)
  message(STATUS "help2man not found: scripts/package cannot make the manual pages")
  set(HELP2MAN help2man)
endif()
set(LUMAFERN_MAN_PAGES)
# man/<program>.1.gz from the program's --help.
function(lumafern_man_page target program description)
  set(page ${LUMAFERN_DOC_DIR}/man/${program}.1)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${LUMAFERN_RELEASE_EPOCH} ${HELP2MAN} --no-info --no-discard-stderr
            --section=1 --version-string=${PROJECT_VERSION} --name=${description}
            --output=${page} $<TARGET_FILE:${target}>
    COMMAND gzip -9nf ${page}
    DEPENDS ${target} ${CMAKE_CURRENT_LIST_DIR}/changelog
    COMMENT "Writing the manual page of ${program}"
    VERBATIM)
  set(LUMAFERN_MAN_PAGES ${LUMAFERN_MAN_PAGES} ${page}.gz PARENT_SCOPE)
endfunction()

lumafern_man_page(lumafern lumafern "desktop messenger for end-to-end encrypted peer-to-peer chat")
lumafern_man_page(lumafern-signaling lumafern-signaling "signaling server of lumafern")
lumafern_man_page(lumafern-signaling-load lumafern-signaling-load
                  "load generator for the lumafern signaling server")
# Built by scripts/package (not by default: the sanitizer and fuzz builds need none of it).
add_custom_target(lumafern_package_docs DEPENDS ${LUMAFERN_MAN_PAGES}
                                                ${LUMAFERN_DOC_DIR}/changelog.gz)

# OPTIONAL: an install from a plain build (without lumafern_package_docs) leaves them out;
# the package checks (lintian, specs/package.test.mjs) see that every package has them.
install(FILES ${LUMAFERN_DOC_DIR}/man/lumafern.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT client OPTIONAL)
install(FILES ${LUMAFERN_DOC_DIR}/man/lumafern-signaling.1.gz
              ${LUMAFERN_DOC_DIR}/man/lumafern-signaling-load.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT signaling OPTIONAL)
foreach(component client signaling)
  set(package lumafern)
  if(component STREQUAL signaling)
    set(package lumafern-signaling)
  endif()
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  install(FILES ${LUMAFERN_DOC_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component} OPTIONAL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client signaling)
set(CPACK_PACKAGE_NAME lumafern)
set(CPACK_PACKAGE_VENDOR lumafern)
set(CPACK_PACKAGE_CONTACT "lumafern developers <developers@lumafern.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The server's unit and settings have absolute destinations (/lib/systemd/system, /etc): they
# go into the package's tree, never onto this machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME lumafern)
# Descriptions: the synopsis, then the text (CPack indents it).
set(CPACK_DEBIAN_CLIENT_DESCRIPTION "decentralized encrypted P2P communication
lumafern is a desktop messenger for end-to-end encrypted peer-to-peer chat,
calls and file transfer. Its window is Chromium in app mode.")
# The window is Debian's Chromium; reactions show as boxes without a colour emoji font.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "chromium")
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "fonts-noto-color-emoji")

set(CPACK_DEBIAN_SIGNALING_PACKAGE_NAME lumafern-signaling)
set(CPACK_DEBIAN_SIGNALING_DESCRIPTION "signaling server for lumafern
The server lumafern clients meet through: it checks each client's identity
by a signed challenge, relays WebRTC negotiation and contact requests between
peers, hands out ICE servers and TURN credentials and publishes the network
map. It never sees chat content. Several instances can share a Redis server.

The package runs it as the systemd service lumafern-signaling, configured in
/etc/lumafern-signaling.conf, with Prometheus metrics at /metrics.")
set(CPACK_DEBIAN_SIGNALING_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/apps/signaling/packaging/conffiles
    ${CMAKE_SOURCE_DIR}/apps/signaling/packaging/postinst
    ${CMAKE_SOURCE_DIR}/apps/signaling/packaging/prerm
    ${CMAKE_SOURCE_DIR}/apps/signaling/packaging/postrm)
set(CPACK_DEBIAN_SIGNALING_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
