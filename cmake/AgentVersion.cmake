# Works out the agent's version and writes it where the build and the packages read it:
#   cmake -DSOURCE_DIR=<checkout> -DBASE_VERSION=<x.y.z> -DFIXED_VERSION=<text or empty>
#         -DHEADER=<agent_version.hpp> -DTEXT=<agent_version.txt> -P AgentVersion.cmake
#
# FIXED_VERSION, when set, is the version. Otherwise, in a git checkout:
#   at a tag vX.Y.Z                    X.Y.Z
#   N commits after tag vX.Y.Z         X.Y.Z+gitN.HASH
#   no such tag (shallow or tagless)   BASE_VERSION+gitN.HASH, N counting every commit
# with ".dirty" (or "+dirty" at a tag) when tracked files differ from the commit. Outside a
# checkout, or without git, BASE_VERSION. Every form starts with a digit and sorts after the
# release it builds on, as Debian package versions must. The files are rewritten only when the
# version changes, so an unchanged version rebuilds nothing.
foreach(var SOURCE_DIR BASE_VERSION HEADER TEXT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "AgentVersion.cmake: ${var} is not set")
  endif()
endforeach()

function(git out)
  execute_process(COMMAND "${GIT}" -C "${SOURCE_DIR}" ${ARGN}
    RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0)
    set(${out} "${text}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

set(version "${BASE_VERSION}")
if(FIXED_VERSION)
  set(version "${FIXED_VERSION}")
else()
  find_program(GIT git)
  if(GIT)
    git(hash rev-parse --short=7 HEAD)
  endif()
  if(hash)
    git(dirty status --porcelain --untracked-files=no)
    git(described describe --tags --match "v[0-9]*" --long --abbrev=7 HEAD)
    if(described MATCHES "^v([0-9][^-]*)-([0-9]+)-g[0-9a-f]+$")
      set(tagged "${CMAKE_MATCH_1}")
      set(distance "${CMAKE_MATCH_2}")
    else()
      set(tagged "${BASE_VERSION}")
      git(distance rev-list --count HEAD)
    endif()
    if(distance EQUAL 0)
      set(version "${tagged}")
      if(dirty)
        string(APPEND version "+dirty")
      endif()
    else()
      set(version "${tagged}+git${distance}.${hash}")
      if(dirty)
        string(APPEND version ".dirty")
      endif()
    endif()
  endif()
endif()

file(WRITE "${HEADER}.tmp"
  "// Generated at build time from git describe or the AGENT_VERSION setting.\n"
  "#pragma once\n\n"
  "#define AGENT_VERSION \"${version}\"\n")
file(COPY_FILE "${HEADER}.tmp" "${HEADER}" ONLY_IF_DIFFERENT)
file(REMOVE "${HEADER}.tmp")
file(WRITE "${TEXT}.tmp" "${version}\n")
file(COPY_FILE "${TEXT}.tmp" "${TEXT}" ONLY_IF_DIFFERENT)
file(REMOVE "${TEXT}.tmp")
