# SPDX-License-Identifier: MIT
# What an installed kovra carries besides its binary: the manual page, the shell completions and
# the licence, and the Debian package that CPack makes of them (`make deb`).

set(KOVRA_MAINTAINER "The kovra developers <maintainers@users.noreply.c-seed-4fa5ced6.example>"
  CACHE STRING "Maintainer named in the Debian package")

# The hardening Debian builds its packages with: checked buffer functions (which need the
# optimiser, and fight the sanitizers) and a read-only, eagerly bound relocation table.
if(NOT KOVRA_SANITIZE AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  target_compile_options(kovra_core PRIVATE -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  target_compile_options(kovra PRIVATE -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
endif()
target_link_options(kovra PRIVATE -Wl,-z,relro -Wl,-z,now)

find_program(KOVRA_SCDOC scdoc)
find_program(KOVRA_GZIP gzip REQUIRED)
if(NOT KOVRA_SCDOC)
  message(FATAL_ERROR "scdoc is needed to build the manual page: run scripts/deps.sh")
endif()

# The manual page, built from its scdoc source and compressed as Debian ships it
# (-n: no name or time stamp in the header). The page is dated by the release's changelog
# entry, not by the day of the build, so its bytes depend on the sources alone.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog KOVRA_CHANGELOG_TRAILER REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- .*>  " "" KOVRA_RELEASE_DATE "${KOVRA_CHANGELOG_TRAILER}")
execute_process(COMMAND date -u -d "${KOVRA_RELEASE_DATE}" +%s
  OUTPUT_VARIABLE KOVRA_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(KOVRA_MAN_SOURCE ${PROJECT_SOURCE_DIR}/doc/kovra.1.scd)
set(KOVRA_MAN ${PROJECT_BINARY_DIR}/kovra.1)
add_custom_command(OUTPUT ${KOVRA_MAN} ${KOVRA_MAN}.gz
  COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${KOVRA_RELEASE_EPOCH}
    sh -c "\"$1\" < \"$2\" > \"$3\" && \"$4\" -9n -c \"$3\" > \"$3.gz\""
    sh ${KOVRA_SCDOC} ${KOVRA_MAN_SOURCE} ${KOVRA_MAN} ${KOVRA_GZIP}
  DEPENDS ${KOVRA_MAN_SOURCE} ${PROJECT_SOURCE_DIR}/packaging/changelog
  COMMENT "Building the manual page kovra.1"
  VERBATIM)

set(KOVRA_CHANGELOG ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
add_custom_command(OUTPUT ${KOVRA_CHANGELOG}
  COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$3\""
    sh ${KOVRA_GZIP} ${PROJECT_SOURCE_DIR}/packaging/changelog ${KOVRA_CHANGELOG}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(kovra_docs ALL DEPENDS ${KOVRA_MAN}.gz ${KOVRA_CHANGELOG})

# The package version comes from the changelog's first entry, which must name this project
# version: a release is made by adding an entry there.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog KOVRA_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT KOVRA_CHANGELOG_TOP MATCHES "^kovra \\(([^-)]+)-([^)]+)\\)")
  message(FATAL_ERROR "packaging/changelog: first line is not \"kovra (VERSION-RELEASE) ...\"")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog names ${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}: add an entry")
endif()
set(KOVRA_DEBIAN_RELEASE ${CMAKE_MATCH_2})

# Where each file goes. Installing into /usr is a distribution's layout: zsh then reads
# vendor-completions and the licence is Debian's copyright file next to the changelog; any
# other prefix (/usr/local, a home directory) gets zsh's site-functions and the plain LICENSE.
# The choice is made when installing, because `cmake --install --prefix` and CPack pick the
# prefix then.
install(FILES ${KOVRA_MAN}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/completions/kovra.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME kovra)
install(FILES ${PROJECT_SOURCE_DIR}/completions/kovra.fish
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(KOVRA_ZSH_DIR vendor-completions)
    set(KOVRA_DISTRIBUTION_LAYOUT TRUE)
  else()
    set(KOVRA_ZSH_DIR site-functions)
    set(KOVRA_DISTRIBUTION_LAYOUT FALSE)
  endif()
]])
install(FILES ${PROJECT_SOURCE_DIR}/completions/_kovra
  DESTINATION "${CMAKE_INSTALL_DATADIR}/zsh/\${KOVRA_ZSH_DIR}")
set(KOVRA_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/kovra)
install(CODE "
  if(KOVRA_DISTRIBUTION_LAYOUT)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${KOVRA_DOCDIR}\" TYPE FILE
      FILES \"${PROJECT_SOURCE_DIR}/packaging/copyright\" \"${KOVRA_CHANGELOG}\")
    # lintian's one remark: a first Debian revision is expected to close the bug that asked
    # for the package in Debian's archive, and this package is not uploaded there.
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/lintian/overrides\"
      TYPE FILE RENAME kovra FILES \"${PROJECT_SOURCE_DIR}/packaging/lintian-overrides\")
    # What the compiler and linker note about themselves is no use in an installed binary.
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/kovra\"
      COMMAND_ERROR_IS_FATAL ANY)
  else()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${KOVRA_DOCDIR}\" TYPE FILE
      FILES \"${PROJECT_SOURCE_DIR}/LICENSE\")
  endif()
")

# The Debian package: `make deb`, or `cpack --config build/CPackConfig.cmake`.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kovra)
set(CPACK_PACKAGE_VENDOR "The kovra developers")
set(CPACK_PACKAGE_CONTACT "${KOVRA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for Bitwarden and Vaultwarden vaults")
set(CPACK_PACKAGE_DESCRIPTION
"kovra signs in to a Bitwarden or Vaultwarden server, keeps the session in a
state file and reads and writes vault items by their exact name: whole items
as JSON, single fields, shell export lines for scripts and CI, and secure
notes built from KEY=VALUE files. One invocation runs one command; the vault
is decrypted locally and its contents are never written to disk.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KOVRA_DEBIAN_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
include(CPack)

if(BUILD_TESTING)
  # Each check runs its pytest file on its own, so they run in parallel with the rest. The
  # completions' tests, each a shell of its own, are spread over the processors too
  # (python3-pytest-xdist); the package's share one built package, so they stay in one process.
  foreach(check IN ITEMS manual completions package)
    set(spread)
    if(check STREQUAL "completions")
      set(spread -n auto)
    endif()
    add_test(NAME ${check}
      COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${spread}
              ${PROJECT_SOURCE_DIR}/tests/package/test_${check}.py)
    set_tests_properties(${check} PROPERTIES
      ENVIRONMENT "KOVRA_BIN=$<TARGET_FILE:kovra>;KOVRA_BUILD_DIR=${PROJECT_BINARY_DIR};KOVRA_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      TIMEOUT 600)
  endforeach()
endif()
