# Cross-build for 64-bit Windows with GCC and GNU ld, the second
# compiler; programs run under Wine's 64-bit loader.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(_triple x86_64-w64-mingw32)
set(_compiler gcc)
include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)
