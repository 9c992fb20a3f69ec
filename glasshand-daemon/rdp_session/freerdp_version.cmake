# The FreeRDP versions the session's FreeRDP 2 workarounds (src/freerdp_workarounds.hpp) were
# verified on: checked on 2.11.7; later 2.11 patch releases are accepted, 2.12 and anything older
# or newer are not until the workarounds have been checked against them.
#
# Included by CMakeLists.txt; also runs as a script for its test:
#   cmake -DFREERDP_VERSION=X.Y.Z -P freerdp_version.cmake
set(GLASSHAND_FREERDP_VERIFIED_FROM 2.11.7)
set(GLASSHAND_FREERDP_VERIFIED_BELOW 2.12)

function(glasshand_check_freerdp_version version)
  if(version VERSION_LESS GLASSHAND_FREERDP_VERIFIED_FROM OR
     NOT version VERSION_LESS GLASSHAND_FREERDP_VERIFIED_BELOW)
    message(FATAL_ERROR
      "FreeRDP ${version} (pkg-config freerdp2) is outside the versions the session's FreeRDP 2 "
      "workarounds were verified on (${GLASSHAND_FREERDP_VERIFIED_FROM} up to, not including, "
      "${GLASSHAND_FREERDP_VERIFIED_BELOW}). Re-verify each workaround in "
      "glasshand-daemon/rdp_session/src/freerdp_workarounds.hpp against this version (each names "
      "the tests that check it), then widen the range in "
      "glasshand-daemon/rdp_session/freerdp_version.cmake; or configure with -DGLASSHAND_RDP=OFF.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  glasshand_check_freerdp_version("${FREERDP_VERSION}")
  message(STATUS "FreeRDP ${FREERDP_VERSION} is within the verified versions")
endif()
