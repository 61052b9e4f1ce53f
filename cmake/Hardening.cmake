# tavrek_hardened(target...): what a binary that runs in another's
# process, or beside it, gets: stack protection with the guard and
# failure routine of hardening/StackGuard.c (seeded by the module's entry,
# no import beyond KERNEL32), DEP, ASLR with its relocations, high-entropy
# addresses on 64-bit, and on 32-bit NO_SEH: nothing in these images
# registers a structured exception handler (tests/release/check-hardening
# checks each of these in the binaries that ship). mingw-w64's headers of
# this toolchain (10.0) have no fortified string calls, so
# _FORTIFY_SOURCE would add nothing; Control Flow Guard and CET
# shadow-stack compatibility are not produced by GNU ld.
function(tavrek_hardened)
  if(NOT WIN32)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    get_target_property(_type ${target} TYPE)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/hardening/StackGuard.c)
    target_compile_options(${target} PRIVATE -fstack-protector-strong)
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

# tavrek_stack_protected(target...): objects compiled apart from the
# binary they ship in (an object or static library) protected as it is.
function(tavrek_stack_protected)
  if(WIN32)
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE -fstack-protector-strong)
    endforeach()
  endif()
endfunction()
