# SPDX-License-Identifier: MIT
# Writes OUTPUT, a header defining KOVRA_BUILD_VERSION: VERSION, and when SOURCE_DIR is a git
# checkout "+g" and the commit it is at ("-dirty" when it has changes). Run at every build, it
# rewrites the header only when the text changes, so an unchanged tree rebuilds nothing.
set(version "${VERSION}")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM AND EXISTS "${SOURCE_DIR}/.git")
  # Optional locks off: describing the tree must not hold up a git command running beside it.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env GIT_OPTIONAL_LOCKS=0
            "${GIT_PROGRAM}" -C "${SOURCE_DIR}" describe --always --dirty --exclude=*
    OUTPUT_VARIABLE described
    RESULT_VARIABLE described_status
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(described_status EQUAL 0 AND described MATCHES "^[0-9a-f]+(-dirty)?$")
    string(APPEND version "+g${described}")
  endif()
endif()

set(text "// Generated at build time by cmake/BuildVersion.cmake.\n#pragma once\n#define KOVRA_BUILD_VERSION \"${version}\"\n")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
