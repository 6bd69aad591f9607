# Installation and the Debian package: only the program, in /opt/verkbro (the folder the README's
# install section uses). Tests, benchmarks and libraries are never installed, so a tree built with
# BUILD_TESTING on packages the same program as one built without.
#
#   cmake --install <build>            the program to /opt/verkbro/Verkbro (or CMAKE_INSTALL_PREFIX)
#   cpack -G DEB --config <build>/CPackConfig.cmake
#                                      verkbro_<version>_<arch>.deb, the same path inside
#
# The package's dependencies are those of the program's libraries (dpkg-shlibdeps, from dpkg-dev)
# plus libsmbclient, which the Siemens share module loads at run time and so no linker sees, and
# tzdata, whose zone files give the log's local time.
#
# Its maintainer scripts (cmake/debian) restart the running instances after an upgrade and stop them
# before a removal; both share the rule that finds the instances (cmake/debian/instances.sh).
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/verkbro CACHE PATH "Installation folder of the program" FORCE)
endif()
install(TARGETS Verkbro RUNTIME DESTINATION .)

# The version is the program's build date (service/Versjon.h), year.month.day.
file(STRINGS ${PROJECT_SOURCE_DIR}/service/Versjon.h version_line REGEX "Kompileringsdato = \"[0-9.]+\"")
if(NOT version_line MATCHES "\"([0-9][0-9])\\.([0-9][0-9])\\.([0-9][0-9][0-9][0-9])\"")
  message(FATAL_ERROR "no build date in service/Versjon.h")
endif()
set(CPACK_PACKAGE_VERSION ${CMAKE_MATCH_3}.${CMAKE_MATCH_2}.${CMAKE_MATCH_1})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME verkbro)
set(CPACK_PACKAGE_VENDOR Verkbro)
set(CPACK_PACKAGE_CONTACT "Verkbro <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Moves NC programs and documents between SAP and the machines of a machining workshop")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/verkbro)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsmbclient, tzdata")

file(READ ${PROJECT_SOURCE_DIR}/cmake/debian/instances.sh VERKBRO_INSTANCE_FUNCTIONS)
foreach(script postinst prerm)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/${script}.in ${PROJECT_BINARY_DIR}/debian/${script}
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
