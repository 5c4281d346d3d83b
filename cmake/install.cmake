# What `cmake --install` puts where (GNUInstallDirs), and the packages CPack makes of it:
# a Debian package with the systemd units on Linux (scripts/package/package.sh), a zip on Windows.
# Only the two programs, their manual pages and the documents are installed (and, for the
# Debian package, the units and the monitoring examples): no test, test peer, helper or
# benchmark executable has an install rule.
include(GNUInstallDirs)

# For the Debian package (scripts/package/package.sh, prefix /usr). /etc/default/dravlik is an
# absolute path, there whatever --prefix says: stage such an install with DESTDIR.
option(DRAVLIK_INSTALL_SYSTEMD
  "Also install dravlik.service, its start script, /etc/default/dravlik, the metrics service and timer, and the monitoring examples in share/dravlik (the Debian package)" OFF)

set(DRAVLIK_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)
set(DRAVLIK_GEN ${PROJECT_BINARY_DIR}/install)

if(WIN32)
  # The zip: both programs, the notes and the manual pages (as text, since Windows has no man)
  # side by side, nothing else. Each page's footer names the version, as on Linux.
  find_program(DRAVLIK_GROFF groff REQUIRED)
  set(texts)
  foreach(page dravlik.1 dravlik-report.1)
    configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${DRAVLIK_GEN}/${page} @ONLY)
    add_custom_command(OUTPUT ${DRAVLIK_GEN}/${page}.txt
      COMMAND ${CMAKE_COMMAND} -DGROFF=${DRAVLIK_GROFF} -DPAGE=${DRAVLIK_GEN}/${page}
        -DOUT=${DRAVLIK_GEN}/${page}.txt -P ${PROJECT_SOURCE_DIR}/cmake/man-text.cmake
      DEPENDS ${DRAVLIK_GEN}/${page} ${PROJECT_SOURCE_DIR}/cmake/man-text.cmake VERBATIM)
    list(APPEND texts ${DRAVLIK_GEN}/${page}.txt)
  endforeach()
  add_custom_target(dravlik_install_docs ALL DEPENDS ${texts})
  install(TARGETS dravlik dravlik-report RUNTIME DESTINATION .)
  install(FILES ${DRAVLIK_PACKAGING}/README-windows.txt ${PROJECT_SOURCE_DIR}/README.md ${texts}
    DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "dravlik-${PROJECT_VERSION}-windows-x86_64")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  install(TARGETS dravlik dravlik-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # Manual pages and the changelog compressed the way Debian wants them (gzip -9n: no name or
  # time stamp, so the same page always gives the same bytes). Each page's footer names the
  # version through @PROJECT_VERSION@, as the changelog's first line does.
  find_program(DRAVLIK_GZIP gzip REQUIRED)
  set(compressed)
  foreach(page dravlik.1 dravlik-report.1)
    configure_file(${PROJECT_SOURCE_DIR}/man/${page} ${DRAVLIK_GEN}/${page} @ONLY)
    add_custom_command(OUTPUT ${DRAVLIK_GEN}/${page}.gz
      COMMAND ${DRAVLIK_GZIP} -9nkf ${DRAVLIK_GEN}/${page}
      DEPENDS ${DRAVLIK_GEN}/${page} VERBATIM)
    list(APPEND compressed ${DRAVLIK_GEN}/${page}.gz)
  endforeach()
  configure_file(${DRAVLIK_PACKAGING}/changelog.in ${DRAVLIK_GEN}/changelog @ONLY)
  add_custom_command(OUTPUT ${DRAVLIK_GEN}/changelog.gz
    COMMAND ${DRAVLIK_GZIP} -9nkf ${DRAVLIK_GEN}/changelog
    DEPENDS ${DRAVLIK_GEN}/changelog VERBATIM)
  add_custom_target(dravlik_install_docs ALL DEPENDS ${compressed} ${DRAVLIK_GEN}/changelog.gz)

  install(FILES ${DRAVLIK_GEN}/dravlik.1.gz ${DRAVLIK_GEN}/dravlik-report.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${DRAVLIK_PACKAGING}/copyright
    ${DRAVLIK_GEN}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

  if(DRAVLIK_INSTALL_SYSTEMD)
    # The probe's unit, and the unit and timer that write its metrics for node_exporter. None
    # is enabled: the package has no maintainer scripts.
    install(FILES ${DRAVLIK_PACKAGING}/systemd/dravlik.service
      ${DRAVLIK_PACKAGING}/systemd/dravlik-metrics.service
      ${DRAVLIK_PACKAGING}/systemd/dravlik-metrics.timer
      DESTINATION lib/systemd/system)
    # What the central Prometheus, Alertmanager and Grafana take: copied from here by whoever
    # runs them, read by nothing on this machine.
    set(share ${CMAKE_INSTALL_DATADIR}/dravlik)
    install(FILES ${DRAVLIK_PACKAGING}/prometheus/dravlik-alerts.yml
      ${DRAVLIK_PACKAGING}/prometheus/dravlik-fleet-rules.yml DESTINATION ${share}/prometheus)
    install(FILES ${DRAVLIK_PACKAGING}/alertmanager/dravlik-alertmanager.yml
      DESTINATION ${share}/alertmanager)
    install(FILES ${DRAVLIK_PACKAGING}/grafana/dravlik-dashboard.json DESTINATION ${share}/grafana)
    install(PROGRAMS ${DRAVLIK_PACKAGING}/dravlik-start
      DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/dravlik)
    install(FILES ${DRAVLIK_PACKAGING}/default DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default
      RENAME dravlik)
  endif()

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  # /etc/default/dravlik is the administrator's: an upgrade keeps their edits.
  file(WRITE ${DRAVLIK_GEN}/conffiles "/etc/default/dravlik\n")
  if(DRAVLIK_INSTALL_SYSTEMD)
    set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${DRAVLIK_GEN}/conffiles)
  endif()
endif()

set(CPACK_PACKAGE_NAME dravlik)
set(CPACK_PACKAGE_VENDOR "dravlik developers")
set(CPACK_PACKAGE_CONTACT "dravlik developers <dravlik@example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "probe that logs whether one HTTPS API is reachable")
# The synopsis is the summary above; this is the long description alone.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "dravlik requests one HTTPS API again and again from two tasks, resolving the
host itself, and writes a rotated log of every request and its outcome.
dravlik-report reads the logs afterwards: availability, outages, failures by
stage, an HTML page, Prometheus metrics, and a report over many machines.
The package installs dravlik.service and a metrics service and timer for
node_exporter's textfile collector, but neither enables nor starts them;
Prometheus rules, an Alertmanager example and a Grafana dashboard are in
/usr/share/dravlik.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/dist)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")
include(CPack)
