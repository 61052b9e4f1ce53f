# What a tree is built as, from the version set in CMakeLists.txt
# (project()), CHANGELOG.md's sections and, for a release, the checkout's
# history (CONTRIBUTING.md, "Versions and releases"):
#
#   top "## Unreleased"          X.Y.Z-dev, a pre-release (VS_FF_PRERELEASE);
#                                X.Y.Z must be above the release below it
#   top "## X.Y.Z — YYYY-MM-DD"  X.Y.Z, the release, only at its release
#                                commit (the first whose CHANGELOG.md tops
#                                with that heading) and with no tracked
#                                file changed; else X.Y.Z+N.gHASH (N commits
#                                after it), X.Y.Z+dirty (changed files),
#                                X.Y.Z+N.gHASH.dirty, X.Y.Z+unknown (no
#                                history to tell: a source archive, a
#                                shallow clone), each marked not a release
#                                (VS_FF_PRIVATEBUILD and its text)
#
# Every "## " heading is one of the two forms; "Unreleased" only on top;
# releases descend, each above and dated no earlier than the one below it,
# on days that exist and not after today (UTC); one section per version.
# Anything else stops the configuration with the heading and what is
# wrong, so such a tree builds nothing.
#
# tavrek_changelog_check(CHANGELOG VERSION) checks the sections; it sets
# TAVREK_CHANGELOG_TOP to the top heading and TAVREK_CHANGELOG_RELEASE to
# the version it releases (empty for "Unreleased").
# tavrek_build_version(SOURCE CHANGELOG VERSION) also reads SOURCE's
# checkout; it sets TAVREK_VERSION_TEXT, TAVREK_PRERELEASE (1 or 0),
# TAVREK_PRIVATE_BUILD (the PrivateBuild text, empty for a release or a
# pre-release), TAVREK_COMMIT ("unknown" outside a checkout) and
# TAVREK_VERSION_INPUTS (the files whose change can change all of it).
#
# As a script:
#   cmake -DCHANGELOG=FILE -DVERSION=X.Y.Z [-DSOURCE=DIR] -P cmake/ChangelogVersion.cmake
# prints the version text (with SOURCE, what DIR's checkout is built as,
# and a line "PrivateBuild: TEXT" when it has one), or fails with the
# reason.

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# A release's heading: the version, an em dash, the date.
set(_tavrek_release_heading
  "^## (0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*) — ([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")

# What is wrong with a "## " heading of neither form, in words.
function(_tavrek_heading_fault heading out_var)
  string(TOLOWER "${heading}" _lower)
  if(_lower MATCHES "^## +unreleased")
    set(_why "an unreleased section's heading is '## Unreleased', in that spelling alone")
  elseif(NOT heading MATCHES "^## [0-9]")
    set(_why "it names neither a version nor 'Unreleased'")
  elseif(NOT heading MATCHES "^## [0-9]+\\.[0-9]+\\.[0-9]+( |$)")
    set(_why "the version is not three numbers X.Y.Z")
  elseif(NOT heading MATCHES "^## (0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)( |$)")
    set(_why "a number of the version has a leading zero")
  elseif(NOT heading MATCHES "^## [0-9.]+ — ")
    set(_why "the version is not followed by ' — ' (an em dash between spaces) and the date")
  elseif(NOT heading MATCHES "^## [0-9.]+ — [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]")
    set(_why "the date is not written YYYY-MM-DD")
  else()
    set(_why "there is text after the date")
  endif()
  set(${out_var} "${_why}" PARENT_SCOPE)
endfunction()

# 1 when YEAR-MONTH-DAY (decimal texts) is a day of the calendar.
function(_tavrek_date_exists year month day out_var)
  foreach(_part year month day)
    string(REGEX REPLACE "^0+([0-9])" "\\1" _${_part} "${${_part}}")
  endforeach()
  set(_exists 0)
  if(_year GREATER 0 AND _month GREATER 0 AND _month LESS_EQUAL 12 AND _day GREATER 0)
    set(_lengths 31 28 31 30 31 30 31 31 30 31 30 31)
    math(EXPR _index "${_month} - 1")
    list(GET _lengths ${_index} _length)
    math(EXPR _by4 "${_year} % 4")
    math(EXPR _by100 "${_year} % 100")
    math(EXPR _by400 "${_year} % 400")
    if(_month EQUAL 2 AND _by4 EQUAL 0 AND (NOT _by100 EQUAL 0 OR _by400 EQUAL 0))
      set(_length 29)
    endif()
    if(_day LESS_EQUAL _length)
      set(_exists 1)
    endif()
  endif()
  set(${out_var} ${_exists} PARENT_SCOPE)
endfunction()

function(tavrek_changelog_check changelog version)
  if(NOT EXISTS "${changelog}")
    message(FATAL_ERROR "version: ${changelog} not found")
  endif()
  if(NOT version MATCHES "^(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)$")
    message(FATAL_ERROR "version: the version set in CMakeLists.txt, '${version}', is not X.Y.Z")
  endif()
  file(STRINGS "${changelog}" _headings ENCODING UTF-8 REGEX "^## ")
  if(NOT _headings)
    message(FATAL_ERROR "version: ${changelog} has no section (a line '## Unreleased' or '## X.Y.Z — YYYY-MM-DD')")
  endif()
  # Today as this configuration sees it, in UTC; never SOURCE_DATE_EPOCH,
  # which string(TIMESTAMP) would take instead of the clock.
  set(_epoch "$ENV{SOURCE_DATE_EPOCH}")
  unset(ENV{SOURCE_DATE_EPOCH})
  string(TIMESTAMP _today "%Y-%m-%d" UTC)
  if(NOT _epoch STREQUAL "")
    set(ENV{SOURCE_DATE_EPOCH} "${_epoch}")
  endif()

  set(_where "version: ${changelog}")
  set(_seen)
  set(_above_version)
  set(_above_date)
  set(_above_heading)
  set(_first_release)
  set(_index 0)
  foreach(_heading IN LISTS _headings)
    if(_heading STREQUAL "## Unreleased")
      if(_index GREATER 0)
        message(FATAL_ERROR "${_where}: '${_heading}' stands below the top section: only the top "
          "section may be unreleased (merge its lines into the one on top)")
      endif()
    elseif(_heading MATCHES "${_tavrek_release_heading}")
      set(_release ${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3})
      set(_date ${CMAKE_MATCH_4}-${CMAKE_MATCH_5}-${CMAKE_MATCH_6})
      _tavrek_date_exists(${CMAKE_MATCH_4} ${CMAKE_MATCH_5} ${CMAKE_MATCH_6} _exists)
      if(NOT _exists)
        message(FATAL_ERROR "${_where}: '${_heading}': ${_date} is not a day of the calendar")
      endif()
      if(_date STRGREATER _today)
        message(FATAL_ERROR "${_where}: '${_heading}': dated ${_date}, after today (${_today}, UTC)")
      endif()
      if(_release IN_LIST _seen)
        message(FATAL_ERROR "${_where}: '${_heading}': a second section of ${_release} (one "
          "version, one section)")
      endif()
      if(_above_version)
        if(NOT _above_version VERSION_GREATER _release)
          message(FATAL_ERROR "${_where}: '${_above_heading}' is not above '${_heading}', the "
            "release below it: ${_above_version} must be greater than ${_release}")
        endif()
        if(_above_date STRLESS _date)
          message(FATAL_ERROR "${_where}: '${_above_heading}' is dated before '${_heading}', the "
            "release below it")
        endif()
      endif()
      list(APPEND _seen ${_release})
      if(NOT _first_release)
        set(_first_release ${_release})
      endif()
      set(_above_version ${_release})
      set(_above_date ${_date})
      set(_above_heading "${_heading}")
    else()
      _tavrek_heading_fault("${_heading}" _why)
      message(FATAL_ERROR "${_where}: '${_heading}' is neither '## Unreleased' nor "
        "'## X.Y.Z — YYYY-MM-DD': ${_why}")
    endif()
    math(EXPR _index "${_index} + 1")
  endforeach()

  list(GET _headings 0 _top)
  if(_top STREQUAL "## Unreleased")
    if(_first_release AND NOT version VERSION_GREATER _first_release)
      message(FATAL_ERROR "${_where} starts with '## Unreleased', but the version set, "
        "${version}, is not above the last release, ${_first_release}: set the next version "
        "in CMakeLists.txt (project(Tavrek VERSION ...))")
    endif()
    set(TAVREK_CHANGELOG_RELEASE "" PARENT_SCOPE)
  else()
    if(NOT _first_release STREQUAL version)
      message(FATAL_ERROR "${_where}'s top section '${_top}' releases ${_first_release}, "
        "but the version set in CMakeLists.txt is ${version}")
    endif()
    set(TAVREK_CHANGELOG_RELEASE ${version} PARENT_SCOPE)
  endif()
  set(TAVREK_CHANGELOG_TOP "${_top}" PARENT_SCOPE)
endfunction()

# git in SOURCE: the output, or empty when it fails.
macro(_tavrek_git out_var)
  execute_process(COMMAND ${GIT_EXECUTABLE} ${ARGN} WORKING_DIRECTORY "${source}"
    OUTPUT_VARIABLE ${out_var} ERROR_QUIET RESULT_VARIABLE _git_result
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _git_result EQUAL 0)
    set(${out_var})
  endif()
endmacro()

function(tavrek_build_version source changelog version)
  tavrek_changelog_check("${changelog}" "${version}")
  file(REAL_PATH "${source}" source)
  file(REAL_PATH "${changelog}" changelog)
  set(_inputs "${changelog}")

  # The commit, when SOURCE is the top of a checkout (not a folder inside
  # another repository's, nor an unpacked source archive).
  set(_commit unknown)
  set(_shallow 1)
  find_package(Git QUIET)
  if(GIT_FOUND)
    _tavrek_git(_out rev-parse --show-toplevel HEAD)
    string(REPLACE "\n" ";" _out "${_out}")
    list(LENGTH _out _count)
    if(_count EQUAL 2)
      list(GET _out 0 _top)
      list(GET _out 1 _head)
      file(REAL_PATH "${_top}" _top)
      if(_top STREQUAL source AND _head MATCHES "^[0-9a-f]+$")
        set(_commit ${_head})
        _tavrek_git(_shallow_text rev-parse --is-shallow-repository)
        if(_shallow_text STREQUAL "false")
          set(_shallow 0)
        endif()
        # A new commit or checkout configures again, so the resources follow.
        _tavrek_git(_ref rev-parse --symbolic-full-name HEAD)
        foreach(_name HEAD packed-refs ${_ref})
          _tavrek_git(_path rev-parse --path-format=absolute --git-path ${_name})
          if(_path AND EXISTS "${_path}")
            list(APPEND _inputs "${_path}")
          endif()
        endforeach()
      endif()
    endif()
  endif()

  set(_private)
  if(NOT TAVREK_CHANGELOG_RELEASE)
    set(_text ${version}-dev)
    set(_prerelease 1)
  elseif(_commit STREQUAL "unknown" OR _shallow)
    set(_text ${version}+unknown)
    set(_prerelease 0)
    if(_commit STREQUAL "unknown")
      set(_private "built without the history of a git checkout, so not known to be release ${version}'s commit")
    else()
      set(_private "built from commit ${_commit} of a shallow clone, so not known to be release ${version}'s commit")
    endif()
  else()
    set(_prerelease 0)
    # Every edit of a tracked file, and every change of the index (a file
    # staged, removed or restored), configures again: it makes the tree
    # modified, or no longer so.
    _tavrek_git(_files ls-files)
    string(REPLACE "\n" ";" _files "${_files}")
    foreach(_file IN LISTS _files)
      list(APPEND _inputs "${source}/${_file}")
    endforeach()
    _tavrek_git(_index rev-parse --path-format=absolute --git-path index)
    if(_index AND EXISTS "${_index}")
      list(APPEND _inputs "${_index}")
    endif()
    _tavrek_git(_changed status --porcelain --untracked-files=no)
    # The release commit: the first, parents before children, whose
    # CHANGELOG.md tops with this heading.
    file(RELATIVE_PATH _changelog_path "${source}" "${changelog}")
    _tavrek_git(_commits rev-list --topo-order --reverse HEAD -- "${_changelog_path}")
    string(REPLACE "\n" ";" _commits "${_commits}")
    set(_release_commit)
    foreach(_candidate IN LISTS _commits)
      _tavrek_git(_text_then show "${_candidate}:${_changelog_path}")
      string(REGEX MATCH "(^|\n)## [^\n]*" _top_then "${_text_then}")
      string(STRIP "${_top_then}" _top_then)
      if(_top_then STREQUAL TAVREK_CHANGELOG_TOP)
        set(_release_commit ${_candidate})
        break()
      endif()
    endforeach()
    set(_after 0)
    if(_release_commit)
      _tavrek_git(_after rev-list --count ${_release_commit}..HEAD)
    endif()
    set(_text ${version})
    set(_build)
    if(_after GREATER 0)
      _tavrek_git(_short rev-parse --short HEAD)
      set(_build ${_after}.g${_short})
      string(SUBSTRING ${_release_commit} 0 12 _release_short)
      set(_private "${_after} commits after release ${version} (commit ${_release_short})")
      if(_after EQUAL 1)
        set(_private "1 commit after release ${version} (commit ${_release_short})")
      endif()
    elseif(NOT _release_commit)
      set(_private "release ${version} before its release commit")
    else()
      set(_private "release ${version}'s commit")
    endif()
    if(_changed)
      if(_build)
        string(APPEND _build .dirty)
      else()
        set(_build dirty)
      endif()
      string(APPEND _private ", with uncommitted changes")
    endif()
    if(_build)
      set(_text ${version}+${_build})
      string(APPEND _private ": not the release")
    else()
      set(_private)
    endif()
  endif()
  set(TAVREK_VERSION_TEXT ${_text} PARENT_SCOPE)
  set(TAVREK_PRERELEASE ${_prerelease} PARENT_SCOPE)
  set(TAVREK_PRIVATE_BUILD "${_private}" PARENT_SCOPE)
  set(TAVREK_COMMIT ${_commit} PARENT_SCOPE)
  set(TAVREK_VERSION_INPUTS "${_inputs}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(DEFINED SOURCE)
    tavrek_build_version("${SOURCE}" "${CHANGELOG}" "${VERSION}")
    message(NOTICE "${TAVREK_VERSION_TEXT}")
    if(TAVREK_PRIVATE_BUILD)
      message(NOTICE "PrivateBuild: ${TAVREK_PRIVATE_BUILD}")
    endif()
  else()
    tavrek_changelog_check("${CHANGELOG}" "${VERSION}")
    if(TAVREK_CHANGELOG_RELEASE)
      message(NOTICE "${VERSION}")
    else()
      message(NOTICE "${VERSION}-dev")
    endif()
  endif()
endif()
