# Last install step of the release (from cmake/Packaging.cmake): writes
# the text files with CR LF line ends, then SHA256SUMS over every file the
# install has put down, binaries after their stripping.
# In: TAVREK_PACKAGE_TEXT, pairs of source file and destination;
# TAVREK_SOURCE_TIME, the time the ZIP's entries carry.
set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

set(_pairs ${TAVREK_PACKAGE_TEXT})
while(_pairs)
  list(POP_FRONT _pairs _source _destination)
  file(READ "${_source}" _content)
  string(REPLACE "\r\n" "\n" _content "${_content}")
  string(REPLACE "\n" "\r\n" _content "${_content}")
  set(_path "${_root}/${_destination}")
  get_filename_component(_folder "${_path}" DIRECTORY)
  file(MAKE_DIRECTORY "${_folder}")
  message(STATUS "Installing (CR LF): ${_path}")
  file(WRITE "${_path}" "${_content}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_path}")
endwhile()

# What this install wrote, not what else the folder may hold.
set(_files)
foreach(_path IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  file(RELATIVE_PATH _relative "${_root}" "${_path}")
  if(NOT _relative STREQUAL "SHA256SUMS" AND NOT IS_DIRECTORY "${_path}")
    list(APPEND _files "${_relative}")
  endif()
endforeach()
list(REMOVE_DUPLICATES _files)
list(SORT _files)
set(_sums "")
foreach(_relative IN LISTS _files)
  file(SHA256 "${_root}/${_relative}" _hash)
  string(APPEND _sums "${_hash}  ${_relative}\r\n")
endforeach()
message(STATUS "Installing: ${_root}/SHA256SUMS")
file(WRITE "${_root}/SHA256SUMS" "${_sums}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_root}/SHA256SUMS")

# CPack writes the ZIP in this process after the install, and dates every
# entry with SOURCE_DATE_EPOCH (0 for strip until here): the source's time
# instead of the run's, so the ZIP too is the same from run to run.
set(ENV{SOURCE_DATE_EPOCH} ${TAVREK_SOURCE_TIME})
