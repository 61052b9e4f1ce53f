# The version a tree is built as, from the version set in CMakeLists.txt
# (project()) and the top section of CHANGELOG.md:
#   "## Unreleased"        a pre-release, <version>-dev; the version must be
#                          above the release of the section below it
#   "## X.Y.Z — YYYY-MM-DD" the release X.Y.Z, which must be the version
#                          set; no "Unreleased" section anywhere
# Anything else stops the configuration with what is wrong, so a tree
# whose CHANGELOG and version disagree builds nothing.
#
# tavrek_changelog_version(CHANGELOG VERSION TEXT_VAR PRERELEASE_VAR)
# sets TEXT_VAR to the version text and PRERELEASE_VAR to 1 or 0.
# As a script, for the rule's own check:
#   cmake -DCHANGELOG=FILE -DVERSION=X.Y.Z -P cmake/ChangelogVersion.cmake
# prints the version text, or fails with the reason.
function(tavrek_changelog_version changelog version text_var prerelease_var)
  if(NOT EXISTS "${changelog}")
    message(FATAL_ERROR "version: ${changelog} not found")
  endif()
  file(STRINGS "${changelog}" _headings ENCODING UTF-8 REGEX "^## ")
  if(NOT _headings)
    message(FATAL_ERROR "version: ${changelog} has no section (a line '## Unreleased' or '## X.Y.Z — DATE')")
  endif()
  set(_release "^## ([0-9]+\\.[0-9]+\\.[0-9]+) (—|-) ([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9])$")
  list(GET _headings 0 _top)
  set(_unreleased_below 0)
  set(_last_release)
  set(_below ${_headings})
  list(REMOVE_AT _below 0)
  foreach(_heading IN LISTS _below)
    if(_heading MATCHES "^## Unreleased")
      set(_unreleased_below 1)
    elseif(NOT _last_release AND _heading MATCHES "${_release}")
      set(_last_release ${CMAKE_MATCH_1})
    endif()
  endforeach()
  if(_unreleased_below)
    message(FATAL_ERROR "version: ${changelog} has an 'Unreleased' section below its top one")
  endif()
  if(_top STREQUAL "## Unreleased")
    if(_last_release AND NOT version VERSION_GREATER _last_release)
      message(FATAL_ERROR "version: ${changelog} starts with 'Unreleased', but the version set, "
        "${version}, is not above the last release, ${_last_release}: set the next version "
        "in CMakeLists.txt (project(Tavrek VERSION ...))")
    endif()
    set(${text_var} "${version}-dev" PARENT_SCOPE)
    set(${prerelease_var} 1 PARENT_SCOPE)
  elseif(_top MATCHES "${_release}")
    if(NOT CMAKE_MATCH_1 STREQUAL version)
      message(FATAL_ERROR "version: ${changelog}'s top section releases ${CMAKE_MATCH_1}, "
        "but the version set in CMakeLists.txt is ${version}")
    endif()
    set(${text_var} "${version}" PARENT_SCOPE)
    set(${prerelease_var} 0 PARENT_SCOPE)
  else()
    message(FATAL_ERROR "version: ${changelog}'s top section '${_top}' is neither "
      "'## Unreleased' nor '## X.Y.Z — YYYY-MM-DD'")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tavrek_changelog_version("${CHANGELOG}" "${VERSION}" _text _prerelease)
  message(NOTICE "${_text}")
endif()
