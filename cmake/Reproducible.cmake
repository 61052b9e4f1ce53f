# tavrek_reproducible(target...) makes each target's file the same from
# the same sources wherever they and the build lie, and whenever it is
# linked: the folders' names mapped out of the debug information and of
# __FILE__ (a path in the sources becomes relative to their top, one in
# the build folder relative to that folder: the build folder may lie
# inside the sources, and the later map wins); and no link time in the
# PE header: lld writes a hash of the image's content there (/Brepro),
# which the symbol store keys the binary by, GNU ld 0 (strip leaves it
# so, see cmake/Packaging.cmake).
function(tavrek_reproducible)
  if(NOT WIN32)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE
      -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
      -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
    get_target_property(_type ${target} TYPE)
    if(_type STREQUAL "OBJECT_LIBRARY" OR _type STREQUAL "STATIC_LIBRARY")
      continue()
    endif()
    if(TAVREK_COMPILER STREQUAL "clang")
      target_link_options(${target} PRIVATE -Wl,-Xlink=-Brepro)
    else()
      target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp)
    endif()
  endforeach()
endfunction()
