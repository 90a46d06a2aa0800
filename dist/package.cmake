# The Debian package korvane-tools, made by CPack from the install rules:
#   cmake -S . -B build/deb -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF -DKV_DEB=ON
#   cmake --build build/deb -j2 && (cd build/deb && cpack -G DEB)
# gives build/deb/korvane-tools_<version>_<arch>.deb, for apt install ./...
# Included from the top CMakeLists.txt when KV_DEB is on, after the
# programs' own install rules.
set(KV_DEB_MAINTAINER "Korvane BBS maintenance suite authors <maintainers@korvane.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

# Manual pages, compressed as Debian wants them (-n: no name or time
# stamp, so the same page gives the same bytes).
file(GLOB KV_MAN_PAGES ${CMAKE_SOURCE_DIR}/man/*.1 ${CMAKE_SOURCE_DIR}/man/*.5)
set(KV_MAN_GZ)
set(KV_MAN5_GZ)
foreach(page ${KV_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  set(gz ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${gz} COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND sh -c "gzip -9nc '${page}' >'${gz}'" DEPENDS ${page} VERBATIM)
  if(name MATCHES "\\.5$")
    list(APPEND KV_MAN5_GZ ${gz})
  else()
    list(APPEND KV_MAN_GZ ${gz})
  endif()
endforeach()

# The copyright file in Debian's machine-readable form, from LICENSE.
file(STRINGS ${CMAKE_SOURCE_DIR}/LICENSE kv_license_lines)
set(kv_license_text "")
foreach(l IN LISTS kv_license_lines)
  if(l STREQUAL "")
    string(APPEND kv_license_text " .\n")
  else()
    string(APPEND kv_license_text " ${l}\n")
  endif()
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/deb/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: ${KV_PACKAGE_NAME}\n\n"
     "Files: *\n"
     "Copyright: 2026 The Korvane BBS maintenance suite authors\n"
     "License: Expat\n${kv_license_text}")

# The Debian changelog: one entry for this version; the suite's own
# CHANGELOG.md beside it says what changed.
file(WRITE ${CMAKE_BINARY_DIR}/deb/changelog
     "${KV_PACKAGE_NAME} (${PROJECT_VERSION}) unstable; urgency=medium\n\n"
     "  * Release ${PROJECT_VERSION} of the Korvane BBS maintenance suite; see\n"
     "    /usr/share/doc/${KV_PACKAGE_NAME}/CHANGELOG.md for the changes.\n\n"
     " -- ${KV_DEB_MAINTAINER}  Sat, 12 Dec 2026 00:00:00 +0000\n")
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/deb/changelog.gz
                   COMMAND sh -c "gzip -9nc changelog >changelog.gz" WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/deb
                   DEPENDS ${CMAKE_BINARY_DIR}/deb/changelog VERBATIM)
add_custom_target(kv_deb_files ALL DEPENDS ${KV_MAN_GZ} ${KV_MAN5_GZ} ${CMAKE_BINARY_DIR}/deb/changelog.gz)

install(FILES ${KV_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${KV_MAN5_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
install(FILES ${CMAKE_BINARY_DIR}/deb/copyright ${CMAKE_BINARY_DIR}/deb/changelog.gz DESTINATION ${KV_DOC_DIR})

# The programs stripped as Debian strips them: no symbol table, and no
# .comment or .note sections (the build ID note stays).
install(CODE "
  file(GLOB kv_programs \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kv*\")
  foreach(p \${kv_programs})
    if(NOT p MATCHES \"/kvnightly\$\")
      execute_process(COMMAND ${CMAKE_STRIP} --remove-section=.comment --remove-section=.note --strip-unneeded \${p}
                      RESULT_VARIABLE kv_strip)
      if(NOT kv_strip EQUAL 0)
        message(FATAL_ERROR \"cannot strip \${p}\")
      endif()
    endif()
  endforeach()
")

# The logrotate file is a configuration file of the package.
file(WRITE ${CMAKE_BINARY_DIR}/deb/conffiles "/etc/logrotate.d/kvnightly\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KV_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KV_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KV_DEB_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "maintenance programs for the data files of a Korvane BBS")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Offline maintenance for the system operator of a Korvane bulletin board
system: clean, pack, thread, check and repair the message base, generate
the recent-callers and usage screens, compile quote files and upgrade the
data files of an older installation. kvnightly runs the nightly job, from
cron or from the systemd timer the package ships (not enabled).")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# kvnightly is a shell script; what it runs besides the programs (flock,
# awk, sed, date) is part of every Debian system.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "logrotate, default-mta | mail-transport-agent")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/deb/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# The units name the programs by their path under /usr: installed with
# DESTDIR, the prefix stays /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
include(CPack)
