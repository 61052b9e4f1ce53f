# tavrek_reproducible(target...) makes each target's file the same from
# the same sources wherever they and the build lie, and whenever it is
# linked: no link time in the PE header (strip leaves it 0, see
# cmake/Packaging.cmake), and the folders' names mapped out of the debug
# information and of __FILE__. A path in the sources becomes relative to
# their top, one in the build folder relative to that folder: the build
# folder may lie inside the sources, and the later map wins.
function(tavrek_reproducible)
  if(NOT WIN32)
    return()
  endif()
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE
      -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
      -ffile-prefix-map=${PROJECT_BINARY_DIR}/=)
    target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp)
  endforeach()
endfunction()
