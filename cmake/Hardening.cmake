# tavrek_hardened(target...): what a binary that runs in another's
# process, or beside it, gets, called where the target is defined: stack
# protection with the guard and failure routines of hardening/StackGuard.c
# (seeded by the loader through the load configuration and by the
# module's entry, which mixes in its own seed; no import beyond KERNEL32);
# mingw-w64's fortified
# string calls (_FORTIFY_SOURCE=2: memcpy, memset, memmove, strcpy,
# strcat, strncpy, strncat and the like checked against the size of their
# destination, from libssp's static *_chk functions, which import nothing
# new); DEP, ASLR with its relocations, high-entropy addresses on 64-bit,
# and on 32-bit NO_SEH: nothing in these images registers a structured
# exception handler. With clang and lld (the release) also the load
# configuration of hardening/LoadConfig.c, Control Flow Guard (every
# indirect call checked, a table of the functions whose address is taken)
# and CET shadow-stack compatibility. tests/release/check-hardening
# checks these in the binaries that ship. The C runtime's own printf
# family, which the driver and the stand-ins use, has no fortified form.
function(tavrek_hardened)
  if(NOT WIN32)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    get_target_property(_type ${target} TYPE)
    if(_type STREQUAL "EXECUTABLE")
      set(_entry_part tavrek_guard_exe)
    else()
      set(_entry_part tavrek_guard_dll)
    endif()
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:tavrek_guard> $<TARGET_OBJECTS:${_entry_part}>)
    tavrek_stack_protected(${target})
    # libssp.a's *_chk; its guard's part is never pulled in, as StackGuard.c
    # defines every name of it that is used.
    target_link_libraries(${target} PRIVATE ssp)
    target_link_options(${target} PRIVATE -Wl,--dynamicbase -Wl,--nxcompat)
    if(TAVREK_COMPILER STREQUAL "clang")
      # lld keeps the relocations of a DYNAMIC_BASE image; CET's mark is
      # an entry of the debug directory.
      target_link_options(${target} PRIVATE -Wl,--guard-cf -Wl,-Xlink=-cetcompat)
    else()
      target_link_options(${target} PRIVATE -Wl,--enable-reloc-section)
    endif()
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      target_link_options(${target} PRIVATE -Wl,--high-entropy-va)
      set(_prefix "")
    else()
      target_link_options(${target} PRIVATE -Wl,--no-seh)
      set(_prefix "_")
    endif()
    if(_type STREQUAL "EXECUTABLE")
      target_link_options(${target} PRIVATE -Wl,--entry=${_prefix}TavrekExeEntry)
    elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
      target_link_options(${target} PRIVATE -Wl,--entry=TavrekDllEntry)
    else()
      target_link_options(${target} PRIVATE -Wl,--entry=_TavrekDllEntry@12)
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
      if(TAVREK_COMPILER STREQUAL "clang")
        target_compile_options(${target} PRIVATE -mguard=cf)
      endif()
    endforeach()
  endif()
endfunction()
