# The i386 build (ORB_I386=ON): where its 32-bit third-party libraries come
# from. The compiler flags themselves are set before project() by
# ORBI386Flags.cmake.
#
# The MariaDB client library is Debian's i386 Connector/C, unpacked (not
# installed) by scripts/i386-deps into ORB_I386_DEPS_DIR. That folder
# describes a static link of the client library with OpenSSL and zlib
# through pkg-config (libmariadb.pc, mariadb.pc) and a mariadb_config, so the
# plug-in's usual lookup finds it and nothing of the amd64 system.

if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
  message(FATAL_ERROR
    "ORB_I386 is on but the compiler builds ${CMAKE_SIZEOF_VOID_P}-byte pointers. "
    "Configure a fresh build folder with -DORB_I386=ON (and install g++-multilib, "
    "scripts/i386-deps does).")
endif()

set(ORB_I386_DEPS_DIR "${CMAKE_BINARY_DIR}/deps" CACHE PATH
    "Folder filled by scripts/i386-deps (i386 client library, OpenSSL, zlib)")

if(NOT EXISTS "${ORB_I386_DEPS_DIR}/pkgconfig/libmariadb.pc")
  message(WARNING
    "No i386 MariaDB client library in ${ORB_I386_DEPS_DIR}: run "
    "scripts/i386-deps --dest ${ORB_I386_DEPS_DIR} (the MySQL 5 plug-in is "
    "skipped without it).")
endif()

# Only our folder: the amd64 .pc files and mariadb_config of the system must
# never be picked by a 32-bit build.
set(ENV{PKG_CONFIG_LIBDIR} "${ORB_I386_DEPS_DIR}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
list(PREPEND CMAKE_PROGRAM_PATH "${ORB_I386_DEPS_DIR}/bin")

# The benchmarks measure the native build; the i386 suite is the tests.
if(ORB_BUILD_BENCH)
  message(STATUS "ORB: benchmarks are built natively only, not in the i386 build")
  set(ORB_BUILD_BENCH OFF)
endif()
