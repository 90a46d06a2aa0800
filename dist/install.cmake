# The scheduling files of kvnightly. The units and the cron file name the
# programs by their full path, so they are made when the suite is
# installed, for the prefix it is installed to (cmake --install --prefix
# included), not when it is configured.
set(KV_DIST_UNITS kvnightly.service kvnightly.timer kvnightly-failure@.service)
install(CODE "
  set(KV_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  foreach(f ${KV_DIST_UNITS} kvnightly.cron)
    configure_file(\"${CMAKE_CURRENT_SOURCE_DIR}/dist/\${f}.in\" \"${CMAKE_BINARY_DIR}/dist/\${f}\" @ONLY)
  endforeach()
")
list(TRANSFORM KV_DIST_UNITS PREPEND ${CMAKE_BINARY_DIR}/dist/ OUTPUT_VARIABLE KV_DIST_UNIT_FILES)
if(KV_DEB)
  # Packaged units, where systemd finds them; enabling the timer is left
  # to the operator, once the service fits the board.
  install(FILES ${KV_DIST_UNIT_FILES} DESTINATION lib/systemd/system)
  install(FILES dist/kvnightly.logrotate DESTINATION /etc/logrotate.d RENAME kvnightly)
  install(FILES ${CMAKE_BINARY_DIR}/dist/kvnightly.cron DESTINATION ${KV_DOC_DIR}/examples)
else()
  install(FILES ${KV_DIST_UNIT_FILES} ${CMAKE_BINARY_DIR}/dist/kvnightly.cron dist/kvnightly.logrotate
          DESTINATION ${KV_DOC_DIR}/examples)
endif()
