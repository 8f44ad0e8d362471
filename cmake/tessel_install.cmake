# Where `cmake --install` puts the programs and what ships with them: daemons in sbin
# (they are run by administrators and by systemd), units, settings samples, MIB modules
# and section 8 man pages turned into roff from their scdoc sources in packaging/man.
include(GNUInstallDirs)

# Debian 12 keeps the packaged units in /lib/systemd/system; a plain install beside
# the prefix elsewhere.
set(TESSEL_SYSTEMD_UNIT_DIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" CACHE PATH
    "Directory of the installed systemd units")
set(TESSEL_MIB_DIR "${CMAKE_INSTALL_FULL_DATADIR}/snmp/mibs" CACHE PATH
    "Directory of the installed SNMP MIB modules")

find_program(SCDOC scdoc)
if(NOT SCDOC)
  message(STATUS "scdoc not found: man pages are neither built nor installed")
endif()

# tessel_install_man(program): packaging/man/<program>.8.scd becomes <program>.8.
function(tessel_install_man program)
  if(NOT SCDOC)
    return()
  endif()
  set(src ${PROJECT_SOURCE_DIR}/packaging/man/${program}.8.scd)
  set(out ${PROJECT_BINARY_DIR}/man/${program}.8)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
                     COMMAND ${SCDOC} < ${src} > ${out}
                     DEPENDS ${src} VERBATIM)
  add_custom_target(${program}_man ALL DEPENDS ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endfunction()
