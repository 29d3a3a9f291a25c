# What `cmake --install` lays out, and the Debian packages CPack builds from
# it (scripts/package). Components: server, stats and tools are packaged;
# setup (this build's installer) is installed but not packaged: an installer
# is built per product and handed to users, not installed on servers.
include(GNUInstallDirs)

set(VELTROY_PACKAGE_CONTACT "Veltroy developers <packages@veltroy.example.org>" CACHE STRING
    "maintainer of the Debian packages")
set(VELTROY_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "where the service units go (relative to the install prefix, or absolute)")
set(_vt_confdir ${CMAKE_INSTALL_FULL_SYSCONFDIR}/veltroy)

install(TARGETS veltroy-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
install(TARGETS veltroy-filelist RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(TARGETS veltroy-setup RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT setup)
if(TARGET veltroy-stats)
  install(TARGETS veltroy-stats RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT stats)
endif()

# Man pages: written once as scdoc sources in docs/man, built and checked with
# every build (scdoc refuses a malformed page), installed compressed.
find_program(VELTROY_SCDOC scdoc REQUIRED)
find_program(VELTROY_GZIP gzip REQUIRED)
set(_vt_man_pages)
foreach(_prog setup server stats filelist)
  set(_src ${PROJECT_SOURCE_DIR}/docs/man/veltroy-${_prog}.1.scd)
  set(_out ${CMAKE_BINARY_DIR}/man/veltroy-${_prog}.1)
  add_custom_command(OUTPUT ${_out} ${_out}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${VELTROY_SCDOC} < ${_src} > ${_out}
    COMMAND ${VELTROY_GZIP} -9nkf ${_out}
    DEPENDS ${_src}
    COMMENT "Man page veltroy-${_prog}(1)")
  list(APPEND _vt_man_pages ${_out})
  set(_component ${_prog})
  if(_prog STREQUAL "filelist")
    set(_component tools)
  endif()
  install(FILES ${_out}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${_component})
endforeach()
add_custom_target(veltroy_man ALL DEPENDS ${_vt_man_pages})

# Service units and their config files, with this build's paths.
foreach(_svc server stats)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd/veltroy-${_svc}.service
                 ${CMAKE_BINARY_DIR}/packaging/veltroy-${_svc}.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/veltroy-${_svc}.service DESTINATION ${VELTROY_SYSTEMD_UNIT_DIR}
          COMPONENT ${_svc})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/etc/${_svc}.conf DESTINATION ${_vt_confdir} COMPONENT ${_svc})
endforeach()
# veltroy-server@NAME.service: several servers on one host.
configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd/veltroy-server@.service
               ${CMAKE_BINARY_DIR}/packaging/veltroy-server@.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/veltroy-server@.service DESTINATION ${VELTROY_SYSTEMD_UNIT_DIR}
        COMPONENT server)

# Debian's per-package documents.
string(TIMESTAMP _vt_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(_pkg server stats tools)
  set(_dir ${CMAKE_BINARY_DIR}/packaging/doc-${_pkg})
  file(WRITE ${_dir}/changelog
       "veltroy-${_pkg} (${PROJECT_VERSION}) stable; urgency=medium\n\n"
       "  * Release ${PROJECT_VERSION}.\n\n -- ${VELTROY_PACKAGE_CONTACT}  ${_vt_date}\n")
  execute_process(COMMAND ${VELTROY_GZIP} -9nf ${_dir}/changelog)
  install(FILES ${_dir}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/veltroy-${_pkg} COMPONENT ${_pkg})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/veltroy-${_pkg} COMPONENT ${_pkg})
endforeach()

# Maintainer scripts of the service packages.
foreach(_svc server stats)
  set(UNIT veltroy-${_svc}.service)
  set(_dir ${CMAKE_BINARY_DIR}/packaging/control-${_svc})
  foreach(_script postinst prerm postrm)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${_script}.in ${_dir}/${_script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                   WORLD_EXECUTE)
  endforeach()
  file(WRITE ${_dir}/conffiles "${_vt_confdir}/${_svc}.conf\n")
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veltroy)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Veltroy developers")
set(CPACK_PACKAGE_CONTACT ${VELTROY_PACKAGE_CONTACT})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The debug symbols go into veltroy-*-dbgsym packages (.ddeb) beside them;
# CPack strips the programs itself once it took them out.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL server stats tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://veltroy.invalid/")
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME veltroy-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "installation server of Veltroy installers\nServes one product release to many installers at once over the\ninstallation protocol, as a hardened systemd service.")
set(CPACK_DEBIAN_STATS_PACKAGE_NAME veltroy-stats)
set(CPACK_DEBIAN_STATS_PACKAGE_SECTION net)
set(CPACK_COMPONENT_STATS_DESCRIPTION
    "statistics dispatcher of Veltroy installers\nRecords the installers' step reports in a SQLite database and shows\nthe install funnel, as a hardened systemd service.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME veltroy-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "tools for makers of Veltroy installers\nveltroy-filelist decodes the Plugins/filelist.dat an installer wrote and\nchecks its digest, to verify an installation or to compare it with the\nrelease that was served.")
foreach(_svc server stats)
  string(TOUPPER ${_svc} _u)
  set(_dir ${CMAKE_BINARY_DIR}/packaging/control-${_svc})
  set(CPACK_DEBIAN_${_u}_PACKAGE_CONTROL_EXTRA ${_dir}/conffiles ${_dir}/postinst ${_dir}/prerm ${_dir}/postrm)
endforeach()
include(CPack)
