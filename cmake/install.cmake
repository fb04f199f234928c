# Install rules and the Debian package.
#
# The server finds event_logic.so and workshop.ini beside its real executable
# (symlinks resolved) and the resource directory relative to it, and keeps
# its working files in the current directory. So the installed layout is:
#   <prefix>/lib/workshop/workshop        the server
#   <prefix>/lib/workshop/event_logic.so  the console module
#   <prefix>/lib/workshop/web/            the dashboard's files
#   <prefix>/lib/workshop/workshop.ini -> <etc>/workshop/workshop.ini
#   <prefix>/lib/workshop/resource     -> <etc>/workshop/resource
#   <prefix>/bin/workshop              -> ../lib/workshop/workshop
# where <etc> is /etc for the prefix /usr and <prefix>/etc otherwise. The run
# directory is the service's working directory (/var/lib/workshop).
set(WORKSHOP_PKGLIB_DIR lib/workshop)

install(TARGETS workshop RUNTIME DESTINATION ${WORKSHOP_PKGLIB_DIR})
install(TARGETS event_logic LIBRARY DESTINATION ${WORKSHOP_PKGLIB_DIR})
install(TARGETS workshop-peers RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS workshop-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The dashboard's files, which the HTTP port serves from web/ beside the
# executable.
install(DIRECTORY server/front/http/web/ DESTINATION ${WORKSHOP_PKGLIB_DIR}/web)

# The configuration and the links are placed at install time: the prefix is
# only known then (cpack installs into a staging directory ending in /usr).
install(CODE "set(WORKSHOP_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")")
install(CODE [[
  # file(INSTALL) puts DESTDIR in front of an absolute destination itself;
  # the links and the existence checks need it spelled out.
  set(dest "$ENV{DESTDIR}")
  if(CMAKE_INSTALL_PREFIX MATCHES "^(.*)/usr/?$")
    set(etc "${CMAKE_MATCH_1}/etc/workshop")
  else()
    set(etc "${CMAKE_INSTALL_PREFIX}/etc/workshop")
  endif()
  # An operator's edited configuration stays as it is.
  if(NOT EXISTS "${dest}${etc}/workshop.ini")
    file(INSTALL DESTINATION "${etc}" TYPE FILE FILES "${WORKSHOP_SOURCE_DIR}/examples/workshop.ini")
  endif()
  if(NOT EXISTS "${dest}${etc}/resource")
    file(INSTALL DESTINATION "${etc}" TYPE DIRECTORY FILES "${WORKSHOP_SOURCE_DIR}/examples/resource")
  endif()
  set(pkglib "${CMAKE_INSTALL_PREFIX}/lib/workshop")
  file(RELATIVE_PATH to_etc "${pkglib}" "${etc}")
  foreach(name workshop.ini resource)
    message(STATUS "Installing: ${dest}${pkglib}/${name} -> ${to_etc}/${name}")
    file(CREATE_LINK "${to_etc}/${name}" "${dest}${pkglib}/${name}" SYMBOLIC)
  endforeach()
  file(MAKE_DIRECTORY "${dest}${CMAKE_INSTALL_PREFIX}/bin")
  message(STATUS "Installing: ${dest}${CMAKE_INSTALL_PREFIX}/bin/workshop -> ../lib/workshop/workshop")
  file(CREATE_LINK "../lib/workshop/workshop" "${dest}${CMAKE_INSTALL_PREFIX}/bin/workshop" SYMBOLIC)
]])

install(FILES packaging/systemd/workshop.service DESTINATION lib/systemd/system)
install(FILES packaging/systemd/workshop.sysusers DESTINATION lib/sysusers.d RENAME workshop.conf)

# Examples and documentation.
set(WORKSHOP_EXAMPLES_DIR ${CMAKE_INSTALL_DATADIR}/workshop/examples)
install(FILES examples/workshop.ini DESTINATION ${WORKSHOP_EXAMPLES_DIR})
install(DIRECTORY examples/resource DESTINATION ${WORKSHOP_EXAMPLES_DIR})
install(DIRECTORY examples/logic DESTINATION ${WORKSHOP_EXAMPLES_DIR})
install(FILES examples/python/logic.py DESTINATION ${WORKSHOP_EXAMPLES_DIR}/python)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} FILES_MATCHING PATTERN "*.md"
  PATTERN "*.png")

# The CMake package: find_package(workshop) gives workshop::logic_interface.
include(CMakePackageConfigHelpers)
set(WORKSHOP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/workshop)
install(EXPORT workshopTargets NAMESPACE workshop:: DESTINATION ${WORKSHOP_CMAKE_DIR})
configure_package_config_file(cmake/workshopConfig.cmake.in
  ${CMAKE_BINARY_DIR}/workshopConfig.cmake INSTALL_DESTINATION ${WORKSHOP_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/workshopConfigVersion.cmake
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/workshopConfig.cmake ${CMAKE_BINARY_DIR}/workshopConfigVersion.cmake
  DESTINATION ${WORKSHOP_CMAKE_DIR})

# The Debian package: cpack -G DEB in the build directory.
file(GLOB_RECURSE workshop_resources RELATIVE ${PROJECT_SOURCE_DIR}/examples
  ${PROJECT_SOURCE_DIR}/examples/resource/*)
list(SORT workshop_resources)
set(conffiles "/etc/workshop/workshop.ini\n")
foreach(file ${workshop_resources})
  string(APPEND conffiles "/etc/workshop/${file}\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/debian/conffiles "${conffiles}")
foreach(script postinst prerm postrm)
  file(COPY ${PROJECT_SOURCE_DIR}/packaging/debian/${script} DESTINATION ${CMAKE_BINARY_DIR}/debian
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                     WORLD_EXECUTE)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME workshop)
set(CPACK_PACKAGE_VENDOR "workshop developers")
set(CPACK_PACKAGE_CONTACT "workshop developers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "workshop server of a production-line simulation, with its console logic module")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The shared libraries the binaries link (libevent, protobuf, jsoncpp, curl,
# the C++ runtime) are found by dpkg-shlibdeps; adduser makes the user.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_BINARY_DIR}/debian/conffiles ${CMAKE_BINARY_DIR}/debian/postinst
  ${CMAKE_BINARY_DIR}/debian/prerm ${CMAKE_BINARY_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The debug information goes to workshop-dbgsym_<version>_<arch>.ddeb
# (/usr/lib/debug/.build-id/), found by gdb through the binaries' build ids;
# the binaries of the package itself are stripped. Built with debug
# information (RelWithDebInfo) it gives file and line in a dump's backtrace.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
include(CPack)
