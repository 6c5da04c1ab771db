# Generates the source that carries the build-time metadata into the executable:
# the version document, the compile date (RFC 1123 with numeric zone, from
# SOURCE_DATE_EPOCH or the newest packaging/changelog entry) and the 40-hex
# build commit (zeros outside a git checkout). Regenerated on every build so
# the commit stays true; the file is rewritten only when it changes.
set(KELVANE_BUILDINFO_SOURCE ${CMAKE_BINARY_DIR}/generated/buildinfo.cpp)
add_custom_command(
  OUTPUT ${KELVANE_BUILDINFO_SOURCE} ${CMAKE_BINARY_DIR}/generated/buildinfo.always-stale
  COMMAND ${CMAKE_COMMAND}
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUTPUT=${KELVANE_BUILDINFO_SOURCE}
    -P ${CMAKE_SOURCE_DIR}/cmake/GenerateBuildInfo.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/version/versioninfo.json ${CMAKE_SOURCE_DIR}/cmake/GenerateBuildInfo.cmake
    ${CMAKE_SOURCE_DIR}/packaging/changelog
  COMMENT "Generating build metadata"
  VERBATIM)
