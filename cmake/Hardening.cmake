# tavrek_hardened(target...): what a binary that runs in another's
# process, or beside it, gets: stack protection with the guard and
# failure routines of hardening/StackGuard.c (seeded by the module's
# entry, no import beyond KERNEL32); mingw-w64's fortified string calls
# (_FORTIFY_SOURCE=2: memcpy, memset, memmove, strcpy, strcat, strncpy,
# strncat and the like checked against the size of their destination,
# from libssp's static *_chk functions, which import nothing new); DEP,
# ASLR with its relocations, high-entropy addresses on 64-bit, and on
# 32-bit NO_SEH: nothing in these images registers a structured
# exception handler. tests/release/check-hardening checks these in the
# binaries that ship. The C runtime's own printf family, which the
# driver and the stand-ins use, has no fortified form; Control Flow
# Guard and CET shadow-stack compatibility are not produced by GNU ld.
function(tavrek_hardened)
  if(NOT WIN32)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    get_target_property(_type ${target} TYPE)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/hardening/StackGuard.c)
    tavrek_stack_protected(${target})
    # libssp.a's *_chk; its guard's part is never pulled in, as StackGuard.c
    # defines every name of it that is used.
    target_link_libraries(${target} PRIVATE ssp)
    target_link_options(${target} PRIVATE -Wl,--dynamicbase -Wl,--nxcompat -Wl,--enable-reloc-section)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      target_link_options(${target} PRIVATE -Wl,--high-entropy-va)
      set(_prefix "")
    else()
      target_link_options(${target} PRIVATE -Wl,--no-seh)
      set(_prefix "_")
    endif()
    if(_type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -Wl,--entry=${_prefix}TavrekExeEntry)
    else()
      target_compile_definitions(${target} PRIVATE TAVREK_GUARD_DLL)
      if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        target_link_options(${target} PRIVATE -Wl,--entry=TavrekDllEntry)
      else()
        target_link_options(${target} PRIVATE -Wl,--entry=_TavrekDllEntry@12)
      endif()
    endif()
  endforeach()
endfunction()

# tavrek_stack_protected(target...): the compiler's part of it, also for
# objects compiled apart from the binary they ship in (an object or
# static library).
function(tavrek_stack_protected)
  if(WIN32)
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE -fstack-protector-strong)
      target_compile_definitions(${target} PRIVATE _FORTIFY_SOURCE=2)
    endforeach()
  endif()
endfunction()
