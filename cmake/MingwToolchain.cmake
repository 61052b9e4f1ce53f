# The part of the cross toolchain both Windows architectures share:
# Debian's mingw-w64 headers and C runtime, the tools named for _triple,
# programs run under Wine. _compiler is clang (the release's: clang and
# lld 19, CodeView symbols in a PDB, Control Flow Guard) or gcc (the
# second compiler, GCC with posix threads and GNU ld). Included by
# mingw-<arch>[-gcc].cmake.
set(CMAKE_SYSTEM_NAME Windows)

if(_compiler STREQUAL "clang")
  set(CMAKE_C_COMPILER clang-19)
  set(CMAKE_CXX_COMPILER clang++-19)
  set(CMAKE_C_COMPILER_TARGET ${_triple})
  set(CMAKE_CXX_COMPILER_TARGET ${_triple})
  # clang finds the same headers, C runtime and GCC's support libraries
  # as GCC's build uses through ${_triple}-gcc; lld links, with the posix
  # threads GCC's libraries were built for.
  foreach(_kind EXE SHARED MODULE)
    set(CMAKE_${_kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -pthread")
  endforeach()
  # lld's images keep their header's time stamp through llvm-strip.
  set(CMAKE_STRIP llvm-strip-19)
else()
  set(CMAKE_C_COMPILER ${_triple}-gcc-posix)
  set(CMAKE_CXX_COMPILER ${_triple}-g++-posix)
endif()
set(TAVREK_COMPILER ${_compiler})
set(CMAKE_RC_COMPILER ${_triple}-windres)
set(CMAKE_DLLTOOL ${_triple}-dlltool)
set(CMAKE_OBJDUMP ${_triple}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
