# Installation and packaging.
#
# Components:
#   tools  the host tools in bin/, their man pages (made with help2man from each
#          tool's --help and docs/man/TOOL.h2m; rompack-manifest(5) by hand), bash
#          completion and the documents in share/doc/upgrader-tools; the Debian
#          package holds this.
#   phone  the phone's static programs in the layout of a phone image:
#          basic/bin/upgrader and app/bin/envtool (a staging tree, for example
#          cmake --install build/armhf --component phone --prefix stage).
# ./run package builds the Debian package (CPack) and the armhf tarball.
include(GNUInstallDirs)

# The phone's programs, where the phone looks for them.
if(TARGET upgrader)
  install(TARGETS upgrader RUNTIME DESTINATION basic/bin COMPONENT phone EXCLUDE_FROM_ALL)
endif()
if(TARGET envtool)
  install(TARGETS envtool RUNTIME DESTINATION app/bin COMPONENT phone EXCLUDE_FROM_ALL)
endif()

# The host tools, one line each for help2man's NAME section.
set(UPG_HOST_TOOLS
    "rompack|build, inspect, extract, sign and verify ROM packs, plan what a phone does with one, make signing keys"
    "envtool|read and edit a boot environment block"
    "testbed|run the upgrader on an emulated phone"
    "screentext|read the upgrader's screens back as text"
    "screens|show an upgrader screen canvas as a PNG or terminal art")
find_program(UPG_HELP2MAN help2man)
set(man_pages)
foreach(entry IN LISTS UPG_HOST_TOOLS)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 tool)
  list(GET parts 1 what)
  if(NOT TARGET ${tool} OR CMAKE_CROSSCOMPILING)
    continue()
  endif()
  install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools
          EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/common/completion.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${tool}
          COMPONENT tools EXCLUDE_FROM_ALL)
  if(UPG_HELP2MAN)
    # From --help-all, with the EXIT STATUS, FILES and EXAMPLES of docs/man/TOOL.h2m.
    set(page ${PROJECT_BINARY_DIR}/man/${tool}.1.gz)
    set(include ${PROJECT_SOURCE_DIR}/docs/man/${tool}.h2m)
    add_custom_command(
      OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/man_page.sh ${UPG_HELP2MAN} $<TARGET_FILE:${tool}>
              "${what}" ${include} ${page}
      DEPENDS ${tool} ${include} ${PROJECT_SOURCE_DIR}/cmake/man_page.sh
      COMMENT "Man page of ${tool} from its --help"
      VERBATIM)
    list(APPEND man_pages ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools
            EXCLUDE_FROM_ALL)
  endif()
endforeach()
# The manifest's keys, a page of section 5 written by hand.
if(TARGET rompack AND NOT CMAKE_CROSSCOMPILING)
  set(page ${PROJECT_BINARY_DIR}/man/rompack-manifest.5.gz)
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/docs/man/rompack-manifest.5
            ${page}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/rompack-manifest.5
    COMMENT "Man page rompack-manifest(5)"
    VERBATIM)
  list(APPEND man_pages ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT tools EXCLUDE_FROM_ALL)
  # The documents, where Debian keeps a package's documentation.
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/upgrader-tools
          COMPONENT tools EXCLUDE_FROM_ALL)
  file(GLOB upg_docs ${PROJECT_SOURCE_DIR}/docs/*.md)
  install(FILES ${upg_docs} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/upgrader-tools/docs
          COMPONENT tools EXCLUDE_FROM_ALL)
endif()
# Made with every normal build (the sanitizer builds leave them out), so that
# the tools component can always be installed.
if(man_pages AND NOT UPG_SANITIZE AND NOT UPG_TSAN)
  add_custom_target(man ALL DEPENDS ${man_pages})
elseif(man_pages)
  add_custom_target(man DEPENDS ${man_pages})
endif()

# The Debian package of the host tools: cpack -G DEB in a host build. Its
# copyright file, changelog and lintian overrides are in cmake/deb; lintian
# checks the package in the test run (package/lintian below).
set(CPACK_PACKAGE_NAME upgrader-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "ROM pack builder, boot environment tool and phone emulator for the upgrader")
# The extended description, in lines of at most 80 characters (Debian policy).
set(CPACK_PACKAGE_DESCRIPTION
    "rompack builds, inspects and extracts ROM packs; envtool reads and edits
boot environment blocks; testbed runs the unmodified upgrader on an emulated
phone; screentext and screens show the phone's screens as text and pictures.")
# The package's contact: the address the project's history carries. Set a
# published one with -DUPG_PACKAGE_CONTACT="NAME <ADDRESS>" before releasing.
set(UPG_PACKAGE_CONTACT "upgrader developers <maintainers@users.noreply.c-seed-af8fcc05.example>"
    CACHE STRING "The Debian package's maintainer: NAME <ADDRESS>")
set(CPACK_PACKAGE_CONTACT "${UPG_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};tools;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The testbed's phone runs busybox from busybox-static and mounts its devices with FUSE.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "busybox-static, fuse3")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
include(CPack)

if(TARGET rompack AND NOT CMAKE_CROSSCOMPILING)
  set(upg_doc ${CMAKE_INSTALL_DATADIR}/doc/upgrader-tools)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/deb/copyright DESTINATION ${upg_doc} COMPONENT tools
          EXCLUDE_FROM_ALL)
  # The changelog in Debian's format (a native package: changelog.gz), dated
  # by SOURCE_DATE_EPOCH when it is set.
  string(TIMESTAMP UPG_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/deb/changelog.in ${PROJECT_BINARY_DIR}/deb/changelog
                 @ONLY)
  set(changelog ${PROJECT_BINARY_DIR}/deb/changelog.gz)
  add_custom_command(
    OUTPUT ${changelog}
    COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${PROJECT_BINARY_DIR}/deb/changelog ${changelog}
    DEPENDS ${PROJECT_BINARY_DIR}/deb/changelog
    COMMENT "The Debian package's changelog"
    VERBATIM)
  add_custom_target(deb_changelog ALL DEPENDS ${changelog})
  install(FILES ${changelog} DESTINATION ${upg_doc} COMPONENT tools EXCLUDE_FROM_ALL)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/deb/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME upgrader-tools
          COMPONENT tools EXCLUDE_FROM_ALL)

  # The package as Debian's checker sees it: no error (warnings and notes are
  # printed). Made from this build into a folder of its own.
  if(UPG_TESTS AND NOT UPG_SANITIZE AND NOT UPG_TSAN AND NOT UPG_FUZZ)
    enable_testing()
    add_test(NAME package/lintian
             COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/deb/lintian_check.sh ${PROJECT_BINARY_DIR}
                     ${PROJECT_BINARY_DIR}/package-check)
    set_tests_properties(package/lintian PROPERTIES LABELS package TIMEOUT 300)
  endif()
endif()
