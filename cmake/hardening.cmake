# Debian's hardening flags for the host build: what dpkg-buildflags gives a
# Debian package with every hardening feature on (DEB_BUILD_MAINT_OPTIONS=
# hardening=+all): stack protector, _FORTIFY_SOURCE, read-only relocations and
# immediate binding (-z relro, -z now). Only those: the build type keeps its own
# optimisation and debug flags. Left out of cross builds (the phone's programs
# are static: relro and bindnow do not apply), of the sanitizer and fuzz builds
# (their runtimes replace the checked functions) and of the tests' own code,
# which may be compiled at -O0 where _FORTIFY_SOURCE warns (upg_hardening_end);
# _FORTIFY_SOURCE only in the build types that optimise.
option(UPG_HARDENING "Build the host programs with Debian's hardening flags (dpkg-buildflags)" ON)

set(UPG_HARDENING_COMPILE_OPTIONS)
set(UPG_HARDENING_LINK_OPTIONS)
if(UPG_HARDENING AND NOT CMAKE_CROSSCOMPILING AND NOT UPG_SANITIZE AND NOT UPG_TSAN AND NOT UPG_FUZZ)
  find_program(UPG_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT UPG_DPKG_BUILDFLAGS)
    message(STATUS "dpkg-buildflags not found (Debian package dpkg-dev): built without Debian's hardening flags")
  else()
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${UPG_DPKG_BUILDFLAGS} --get ${kind}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${rc})")
      endif()
      separate_arguments(flags UNIX_COMMAND "${flags}")
      foreach(flag IN LISTS flags)
        if(flag MATCHES "^-Wl,")
          list(APPEND UPG_HARDENING_LINK_OPTIONS ${flag})
        elseif(flag MATCHES "^-D_FORTIFY_SOURCE=")
          # Only where the build optimises: at -O0 the C library warns instead.
          list(APPEND UPG_HARDENING_COMPILE_OPTIONS "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${flag}>")
        elseif(flag MATCHES "^-fstack-|^-fcf-protection")
          list(APPEND UPG_HARDENING_COMPILE_OPTIONS ${flag})
        endif()
      endforeach()
    endforeach()
    message(STATUS "Debian's hardening flags: ${UPG_HARDENING_COMPILE_OPTIONS} ${UPG_HARDENING_LINK_OPTIONS}")
  endif()
endif()

get_directory_property(upg_options_before_hardening COMPILE_OPTIONS)
add_compile_options(${UPG_HARDENING_COMPILE_OPTIONS})
add_link_options(${UPG_HARDENING_LINK_OPTIONS})

# The directories added after this (the tests) compile without the flags.
macro(upg_hardening_end)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${upg_options_before_hardening}")
endmacro()
