# Installable packages, built by `make package` (cpack in the build directory):
#   Linux: a .deb (dpkg-shlibdeps declares the library dependencies) when dpkg-shlibdeps is
#          there; macOS: a .pkg (productbuild) installing under /usr/local.
#   Both:  a release archive (.tar.gz) with the binary, README.md, LICENSE and install.sh.
# Two install components keep the layouts apart: "system" for the packages (the binary in bin,
# the systemd user unit, the documents in share/doc/NAME) and "release" for the archive (all
# at its top). The version is the agent's own, read when cpack runs (CPackProjectConfig.cmake).

set(AGENT_PACKAGE_NAME brelin-print-agent)
set(AGENT_PACKAGE_MAINTAINER "brelin-print developers <packages@brelin-print.invalid>" CACHE STRING
  "Maintainer named in the packages")
set(packaging_dir ${CMAKE_BINARY_DIR}/packaging)
set(doc_dir share/doc/${AGENT_PACKAGE_NAME})

# Hardening that Debian's build flags give packaged programs (dpkg-buildflags): checked buffer
# functions in optimised builds of the agent's own code (its libraries and main; the test
# programs stay as they are), and relocations resolved and made read-only before main.
if(NOT APPLE)
  set(agent_code $<OR:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,STATIC_LIBRARY>,$<STREQUAL:$<TARGET_PROPERTY:NAME>,print-agent>>)
  set(hardened $<AND:$<CONFIG:Release,RelWithDebInfo,MinSizeRel>,${agent_code}>)
  target_compile_options(agent_common INTERFACE $<${hardened}:-U_FORTIFY_SOURCE> $<${hardened}:-D_FORTIFY_SOURCE=2>)
  target_link_options(print-agent PRIVATE LINKER:-z,relro LINKER:-z,now)
endif()

# The user unit that the .deb ships: the unit -install-service writes, for /usr/bin/print-agent
# without flags. A user's own unit of the same name (-install-service) takes its place.
set(packaged_unit ${packaging_dir}/${AGENT_PACKAGE_NAME}.service)
add_custom_command(
  OUTPUT ${packaged_unit}
  COMMAND service_unit /usr/bin/print-agent ${packaged_unit}
  DEPENDS service_unit
  COMMENT "Writing the packaged systemd user unit"
  VERBATIM)
# Debian wants the licence as a machine-readable copyright file; the installer of macOS shows it
# from a file whose name says its format.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
string(REGEX REPLACE "\n\n" "\n.\n" license_paragraphs "${license_text}")
string(REGEX REPLACE "\n([^\n])" "\n \\1" license_paragraphs "${license_paragraphs}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" copyright_line "${license_text}")
file(WRITE ${packaging_dir}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: brelin-print\n"
  "\n"
  "Files: *\n"
  "Copyright: ${CMAKE_MATCH_1}\n"
  "License: Expat\n"
  "\n"
  "License: Expat\n"
  " ${license_paragraphs}")
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${packaging_dir}/LICENSE.txt COPYONLY)
configure_file(${PROJECT_SOURCE_DIR}/README.md ${packaging_dir}/README.txt COPYONLY)
add_custom_target(package_files ALL DEPENDS ${packaged_unit})

# The system layout.
install(TARGETS print-agent RUNTIME DESTINATION bin COMPONENT system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${doc_dir} COMPONENT system)
if(APPLE)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${doc_dir} COMPONENT system)
else()
  install(FILES ${packaged_unit} DESTINATION lib/systemd/user COMPONENT system)
  install(FILES ${packaging_dir}/copyright DESTINATION ${doc_dir} COMPONENT system)
  # lintian's findings that do not apply, each with its reason (packaging/lintian-overrides).
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION share/lintian/overrides
          RENAME ${AGENT_PACKAGE_NAME} COMPONENT system)
  # Debian's changelog of a native package, with the version of this build, compressed the way
  # Debian tools do (no name, no time stamp).
  install(CODE "
    file(STRINGS \"${AGENT_VERSION_FILE}\" version LIMIT_COUNT 1)
    string(TIMESTAMP date \"%a, %d %b %Y %H:%M:%S +0000\" UTC)
    set(changelog \"${packaging_dir}/changelog\")
    file(WRITE \"\${changelog}\" \"${AGENT_PACKAGE_NAME} (\${version}) unstable; urgency=medium\\n\\n  * Release \${version}.\\n\\n -- ${AGENT_PACKAGE_MAINTAINER}  \${date}\\n\")
    execute_process(COMMAND gzip -9nf \"\${changelog}\" COMMAND_ERROR_IS_FATAL ANY)
    file(INSTALL \"\${changelog}.gz\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${doc_dir}\")
  " COMPONENT system)
endif()

# The release archive.
install(TARGETS print-agent RUNTIME DESTINATION . COMPONENT release)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT release)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/install.sh DESTINATION . COMPONENT release)

set(CPACK_PACKAGE_NAME ${AGENT_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "brelin-print developers")
set(CPACK_PACKAGE_CONTACT "${AGENT_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "print agent for browser point-of-sale pages")
set(CPACK_PACKAGE_DESCRIPTION
  "Browser point-of-sale pages cannot reach receipt printers by themselves.
This small background service takes raw ESC/POS bytes from them over HTTPS
on port 9110 and prints them on network receipt printers (raw TCP) or USB
printers (CUPS raw queues). It is its own certificate authority and serves
a setup guide at /setup.")
set(CPACK_RESOURCE_FILE_LICENSE ${packaging_dir}/LICENSE.txt)
set(CPACK_RESOURCE_FILE_README ${packaging_dir}/README.txt)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_PRODUCTBUILD_COMPONENT_INSTALL ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Debian: the library packages from dpkg-shlibdeps, and libcups2, which the agent opens with
# dlopen so dpkg-shlibdeps cannot see it; what the agent runs (lp and lpstat, certutil,
# update-ca-certificates) as recommendations.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcups2")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cups-client, libnss3-tools, ca-certificates")

# macOS installer package.
set(CPACK_PRODUCTBUILD_IDENTIFIER "com.brelin-print.agent")

if(APPLE)
  set(CPACK_GENERATOR productbuild TGZ)
else()
  find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
  set(CPACK_GENERATOR TGZ)
  if(DPKG_SHLIBDEPS)
    list(PREPEND CPACK_GENERATOR DEB)
  else()
    message(STATUS "dpkg-shlibdeps not found: make package builds the release archive only")
  endif()
endif()

set(AGENT_BINARY $<TARGET_FILE:print-agent>)
configure_file(${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake.in ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake.in
  @ONLY)
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake INPUT ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake.in)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake)
include(CPack)
