# Cross-build for 32-bit Windows with GCC and GNU ld, the second
# compiler; programs run under Wine.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(_triple i686-w64-mingw32)
set(_compiler gcc)
include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)
