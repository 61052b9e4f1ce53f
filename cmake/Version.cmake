# One version for every binary's version resource, the package and the
# host, and the commit the build comes from. The number is set once, in
# CMakeLists.txt's project(); CHANGELOG.md's top section and the checkout
# make it a release, a build after or beside one, or a pre-release
# (cmake/ChangelogVersion.cmake).
set(TAVREK_COPYRIGHT "Copyright (c) 2026 The Tavrek developers")
include(${CMAKE_CURRENT_LIST_DIR}/ChangelogVersion.cmake)
tavrek_build_version(${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_VERSION})
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${TAVREK_VERSION_INPUTS})
if(TAVREK_PRERELEASE)
  message(STATUS "Tavrek ${TAVREK_VERSION_TEXT}: a pre-release (CHANGELOG.md starts with 'Unreleased')")
elseif(TAVREK_PRIVATE_BUILD)
  message(STATUS "Tavrek ${TAVREK_VERSION_TEXT}: ${TAVREK_PRIVATE_BUILD}")
else()
  message(STATUS "Tavrek ${TAVREK_VERSION_TEXT}: the release")
endif()
if(TAVREK_PRIVATE_BUILD)
  set(TAVREK_PRIVATE 1)
else()
  set(TAVREK_PRIVATE 0)
endif()

# The time the package's files carry: SOURCE_DATE_EPOCH when the
# configuring shell sets it, else the commit's, else 1980-01-01, the
# earliest a ZIP entry holds; never the time of the build.
set(TAVREK_SOURCE_TIME 315532800)
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(TAVREK_SOURCE_TIME $ENV{SOURCE_DATE_EPOCH})
elseif(NOT TAVREK_COMMIT STREQUAL "unknown")
  execute_process(COMMAND ${GIT_EXECUTABLE} show -s --format=%ct ${TAVREK_COMMIT}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE _git_time ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(_git_time MATCHES "^[0-9]+$")
    set(TAVREK_SOURCE_TIME ${_git_time})
  endif()
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/TavrekVersion.h.in
  ${PROJECT_BINARY_DIR}/generated/TavrekVersion.h @ONLY)

# The width of the build, which the descriptions name: a DLL must be of
# the width of the process that loads it.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(TAVREK_WIDTH 64-bit)
else()
  set(TAVREK_WIDTH 32-bit)
endif()

# tavrek_version_resource(target DESCRIPTION text [PRODUCT name] [COMMENTS text])
# gives the target's DLL or EXE a version resource: product version,
# copyright, description with the width ("text (32-bit)") and the commit.
function(tavrek_version_resource target)
  cmake_parse_arguments(VI "" "DESCRIPTION;PRODUCT;COMMENTS" "" ${ARGN})
  if(NOT WIN32)
    return()
  endif()
  get_target_property(_type ${target} TYPE)
  get_target_property(_name ${target} OUTPUT_NAME)
  if(NOT _name)
    set(_name ${target})
  endif()
  if(_type STREQUAL "EXECUTABLE")
    set(VI_FILETYPE VFT_APP)
    set(VI_FILENAME ${_name}.exe)
  else()
    set(VI_FILETYPE VFT_DLL)
    set(VI_FILENAME ${_name}.dll)
  endif()
  set(VI_NAME ${_name})
  set(VI_DESCRIPTION "${VI_DESCRIPTION} (${TAVREK_WIDTH})")
  if(NOT VI_PRODUCT)
    set(VI_PRODUCT Tavrek)
  endif()
  if(NOT VI_COMMENTS)
    set(VI_COMMENTS "Built from commit ${TAVREK_COMMIT}")
  endif()
  set(_rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/VersionInfo.rc.in ${_rc} @ONLY)
  target_sources(${target} PRIVATE ${_rc})
  # windres reports no header dependencies: the resource is compiled
  # again whenever the version header changes, or it keeps the old flags.
  set_source_files_properties(${_rc} PROPERTIES OBJECT_DEPENDS
    ${PROJECT_BINARY_DIR}/generated/TavrekVersion.h)
  # windres finds TavrekVersion.h through the target's include folders.
  target_include_directories(${target} PRIVATE ${PROJECT_BINARY_DIR}/generated)
endfunction()

# tavrek_symbols(target) writes <name>.pdb next to the target's file, and
# puts a CodeView record naming it into the binary. The record holds the
# bare file name, so a debugger finds the PDB beside the binary or in a
# symbol store, and the binary does not depend on the build folder.
# clang and lld (the release): CodeView types, line tables and every
# procedure, static and inlined ones too; the PDB's GUID a hash of its
# content and no build path in it. GCC and GNU ld: the public symbols
# alone, the GUID a hash of the image.
function(tavrek_symbols target)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(_name ${target} OUTPUT_NAME)
  if(NOT _name)
    set(_name ${target})
  endif()
  if(TAVREK_COMPILER STREQUAL "clang")
    # Beside the output; named bare in the debug directory; the objects'
    # paths as the build gives them (relative), not made absolute.
    # -S: the COFF symbol table too, which the hardening check reads in
    # the build's file (the package's is stripped of it).
    target_link_options(${target} PRIVATE -Wl,--pdb= -Wl,-S -Wl,-Xlink=-pdbaltpath:%_PDB%
      -Wl,-Xlink=-pdbsourcepath:.)
    return()
  endif()
  # The GUID is a hash of the image, which follows the sources alone
  # (tavrek_reproducible, applied to every file that ships).
  target_link_options(${target} PRIVATE -Wl,--pdb=${_name}.pdb)
  # ld writes the PDB into its working folder: the build's top with Ninja.
  if(CMAKE_GENERATOR MATCHES "Ninja")
    set(_written ${CMAKE_BINARY_DIR}/${_name}.pdb)
  else()
    set(_written ${CMAKE_CURRENT_BINARY_DIR}/${_name}.pdb)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E rename ${_written} $<TARGET_FILE_DIR:${target}>/${_name}.pdb
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/pdb-clear-signature $<TARGET_FILE_DIR:${target}>/${_name}.pdb
    VERBATIM)
endfunction()
