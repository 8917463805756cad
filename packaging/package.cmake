# What `cmake --install` puts in place, and how `cpack -G DEB` packs the
# same tree into a Debian package. The optional parts (the control client,
# the plot tool, traces) are looked for when the build is configured, so the
# package holds whatever the source holds at that time.
include(GNUInstallDirs)

set(TARVIC_DEB_MAINTAINER "the tarvic developers <tarvic@tarvic.invalid>")
set(TARVIC_DEB_RELEASE 1)
# A Debian revision makes it a package of an upstream release, so its own
# change log is changelog.Debian.gz, as the checks of the archive expect.
set(TARVIC_DEB_VERSION "${PROJECT_VERSION}-${TARVIC_DEB_RELEASE}")

set(TARVIC_PKG_DIR ${PROJECT_BINARY_DIR}/package)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.Debian.in ${TARVIC_PKG_DIR}/changelog.Debian @ONLY)

# Manual pages and change logs go compressed at the highest level and with
# no name or time in the header, so two builds of one source give the same
# bytes. man reads the compressed page under /usr/local just as well.
function(tarvic_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND sh -c "gzip -9n <\"$1\" >\"$2\"" sh ${source} ${output}
    DEPENDS ${source} VERBATIM)
endfunction()
tarvic_gzip(${PROJECT_SOURCE_DIR}/tarvic.1 ${TARVIC_PKG_DIR}/tarvic.1.gz)
tarvic_gzip(${TARVIC_PKG_DIR}/changelog.Debian ${TARVIC_PKG_DIR}/changelog.Debian.gz)
add_custom_target(tarvic_package_files ALL
  DEPENDS ${TARVIC_PKG_DIR}/tarvic.1.gz ${TARVIC_PKG_DIR}/changelog.Debian.gz)

# Directories made by the install are 0755 whatever the umask of the one
# who builds, as a package's directories must be.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(TARVIC_DATA_DIR ${CMAKE_INSTALL_DATADIR}/tarvic)
install(TARGETS tarvic RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${TARVIC_PKG_DIR}/tarvic.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${TARVIC_PKG_DIR}/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tarvic)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/tools/schedules/ DESTINATION ${TARVIC_DATA_DIR}/schedules)
# The recorded traces, without the script that makes them.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/traces/ DESTINATION ${TARVIC_DATA_DIR}/traces
  FILES_MATCHING PATTERN "*.trace")
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/rate2trace)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/rate2trace DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# bash-completion loads a command's completion on first use from a file
# named after the command.
install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/tarvic.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME tarvic)

set(TARVIC_PYTHON_TOOLS OFF)
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/tarvic_control.py)
  # A module of the program's own data, not of the system's Python: scripts
  # reach it with PYTHONPATH=/usr/share/tarvic/python, and no byte-compiling
  # is needed when the package goes in or out.
  install(FILES ${PROJECT_SOURCE_DIR}/tools/tarvic_control.py DESTINATION ${TARVIC_DATA_DIR}/python)
  set(TARVIC_PYTHON_TOOLS ON)
endif()
set(TARVIC_PLOT OFF)
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/tarvic-plot)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/tarvic-plot DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Its code, where the command looks for it beside the program's data.
  install(FILES ${PROJECT_SOURCE_DIR}/tools/tarvicplot.py DESTINATION ${TARVIC_DATA_DIR}/python)
  set(TARVIC_PYTHON_TOOLS ON)
  set(TARVIC_PLOT ON)
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/tools/tarvic-plot.1)
  tarvic_gzip(${PROJECT_SOURCE_DIR}/tools/tarvic-plot.1 ${TARVIC_PKG_DIR}/tarvic-plot.1.gz)
  add_custom_target(tarvic_plot_page ALL DEPENDS ${TARVIC_PKG_DIR}/tarvic-plot.1.gz)
  install(FILES ${TARVIC_PKG_DIR}/tarvic-plot.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvic)
set(CPACK_PACKAGE_VENDOR "the tarvic developers")
set(CPACK_PACKAGE_CONTACT "${TARVIC_DEB_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "emulator of a slow, lossy network link for UDP")
set(CPACK_PACKAGE_DESCRIPTION
"tarvic relays the UDP datagrams of one sending application to one receiving
application as a slow, delayed, jittery link attached to an Ethernet would
deliver them. On the way it imposes random loss, bursty two-state loss,
bit errors and reordering, and at the end of a run it drains its buffer and
prints a statistics report.

It has a byte-buffer model and a queue model with exact rates, a return link
for two-way traffic, a flow table for many clients, schedules that change
the link while it runs, and records of a run as a log, a packet capture and
a JSON report. It needs no root, kernel module or special hardware.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TARVIC_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TARVIC_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries' own shlibs files give the lowest versions the binary needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(TARVIC_PYTHON_TOOLS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS python3)
endif()
# --netem's delay tables (distribution NAME) come with iproute2. Only a
# netem line that names a table reads one, and the relay runs without them,
# so the package recommends it rather than depends on it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS iproute2)
if(TARVIC_PLOT)
  # Only the plots need it; the relay installs and runs without.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${CPACK_DEBIAN_PACKAGE_RECOMMENDS}, python3-matplotlib")
endif()
include(CPack)
