# Writes a C++ source that holds the agent's scripts as byte arrays.
# Called at build time:
#   cmake -DSCRIPTS_DIR=<dir> -DSCRIPTS=<a;b;...> -DOUTPUT=<file.cpp> -P embed_scripts.cmake
# SCRIPTS are paths relative to SCRIPTS_DIR, '/'-separated, in the order embedded_scripts() returns them.
cmake_minimum_required(VERSION 3.25)

foreach(var SCRIPTS_DIR SCRIPTS OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_scripts.cmake: ${var} is not set")
  endif()
endforeach()

set(arrays "")
set(entries "")
set(index 0)
foreach(rel IN LISTS SCRIPTS)
  set(file "${SCRIPTS_DIR}/${rel}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "embed_scripts.cmake: missing script ${file}")
  endif()
  file(READ "${file}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  if(size EQUAL 0)
    message(FATAL_ERROR "embed_scripts.cmake: empty script ${file}")
  endif()
  # Every byte as a hex escape, 32 bytes a line, the lines forming one string literal.
  set(lines "")
  set(offset 0)
  while(offset LESS hex_length)
    string(SUBSTRING "${hex}" ${offset} 64 part)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" part "${part}")
    string(APPEND lines "\n    \"${part}\"")
    math(EXPR offset "${offset} + 64")
  endwhile()
  string(APPEND arrays "constexpr char script_${index}[${size} + 1] =${lines};\n\n")
  string(APPEND entries "    EmbeddedScript{\"${rel}\", std::string_view(script_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

set(content "// Generated at build time from the agent's scripts; do not edit.
#include \"glasshand_daemon/automation/agent_scripts.hpp\"

#include <array>

namespace glasshand_daemon::automation {
namespace {

${arrays}constexpr std::array<EmbeddedScript, ${index}> scripts{{
${entries}}};

}  // namespace

std::span<const EmbeddedScript> embedded_scripts() { return scripts; }

}  // namespace glasshand_daemon::automation
")

# Rewrite only when something changed, so an unchanged script set does not recompile.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
