# libsodium (Debian's libsodium-dev): Ed25519 signatures and SHA-2 hashes. It is
# the one library the upgrader links besides the C and C++ standard libraries,
# and it is linked statically everywhere: the phone's programs carry it, and
# the host tools and tests link the same archive, so one program never mixes
# the archive and the shared library.
#
# The compiler names the archive it would link itself, so a cross build finds
# the one of its own architecture (libsodium-dev:armhf, libsodium-dev:i386,
# installed by ./run setup) in the multiarch folder without help.
#
#   include(Sodium)                                   # once, at the top
#   target_link_libraries(T PRIVATE upg::sodium)      # headers and archive
if(TARGET upg::sodium)
  return()
endif()

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libsodium.a
                OUTPUT_VARIABLE upg_sodium_archive OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE upg_sodium_rc ERROR_QUIET)
if(NOT upg_sodium_rc EQUAL 0 OR NOT IS_ABSOLUTE "${upg_sodium_archive}"
   OR NOT EXISTS "${upg_sodium_archive}")
  # The compiler does not know it (a clang without the multiarch folders):
  # search the usual places.
  find_library(upg_sodium_archive_found NAMES libsodium.a
               PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE} NO_CMAKE_FIND_ROOT_PATH)
  set(upg_sodium_archive "${upg_sodium_archive_found}")
endif()
find_path(UPG_SODIUM_INCLUDE_DIR sodium.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)

if(NOT upg_sodium_archive OR NOT EXISTS "${upg_sodium_archive}" OR NOT UPG_SODIUM_INCLUDE_DIR)
  message(FATAL_ERROR
    "libsodium's static archive for ${CMAKE_CXX_COMPILER} was not found: install Debian's "
    "libsodium-dev for this architecture (./run setup does, also :i386 and :armhf)")
endif()
file(REAL_PATH "${upg_sodium_archive}" upg_sodium_archive)
set(UPG_SODIUM_LIBRARY "${upg_sodium_archive}" CACHE FILEPATH "libsodium's static archive")
message(STATUS "libsodium: ${UPG_SODIUM_LIBRARY}")

add_library(upg::sodium STATIC IMPORTED GLOBAL)
set_target_properties(upg::sodium PROPERTIES
  IMPORTED_LOCATION "${UPG_SODIUM_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${UPG_SODIUM_INCLUDE_DIR}")
