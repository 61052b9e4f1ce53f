# Last install step of the release (from cmake/Packaging.cmake): writes
# the text files with CR LF line ends, then SHA256SUMS over every file the
# install has put down, binaries after their stripping.
# In: TAVREK_PACKAGE_TEXT, pairs of source file and destination;
# TAVREK_SOURCE_TIME, the time the ZIP's entries carry; TAVREK_VERSION.
set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

# Signing, when scripts/package-zip asks for it: the driver and qelhost,
# after their stripping and before SHA256SUMS, so the sums cover what
# ships; never the stand-ins. osslsigncode reads the password from the
# file package-zip names.
if(DEFINED ENV{TAVREK_SIGN_PFX} AND NOT "$ENV{TAVREK_SIGN_PFX}" STREQUAL "")
  set(_sign_options -pkcs12 "$ENV{TAVREK_SIGN_PFX}" -h sha256 -n "Tavrek ${TAVREK_VERSION}")
  if(NOT "$ENV{TAVREK_SIGN_PASSWORD_FILE}" STREQUAL "")
    list(APPEND _sign_options -readpass "$ENV{TAVREK_SIGN_PASSWORD_FILE}")
  endif()
  if(NOT "$ENV{TAVREK_SIGN_TIMESTAMP}" STREQUAL "")
    list(APPEND _sign_options -ts "$ENV{TAVREK_SIGN_TIMESTAMP}")
  else()
    # The signing time is the source's, not the run's: one key and one
    # tree give the same signed files, and the same ZIP.
    list(APPEND _sign_options -time ${TAVREK_SOURCE_TIME})
  endif()
  foreach(_binary Tavrek.dll qelhost.exe)
    set(_path "${_root}/${_binary}")
    file(REMOVE "${_path}.signed")
    execute_process(COMMAND "$ENV{TAVREK_SIGN_TOOL}" sign ${_sign_options}
        -in "${_path}" -out "${_path}.signed"
      RESULT_VARIABLE _result OUTPUT_VARIABLE _output ERROR_VARIABLE _output)
    if(NOT _result EQUAL 0 OR NOT EXISTS "${_path}.signed")
      file(REMOVE "${_path}.signed")
      # The cause on one line: osslsigncode's words on a time stamp,
      # then the reasons of OpenSSL's error lines.
      string(REGEX REPLACE "\n+$" "" _output "${_output}")
      string(REPLACE "\n" ";" _lines "${_output}")
      set(_cause)
      foreach(_line IN LISTS _lines)
        if(_line MATCHES "^[0-9A-F]+:error:[0-9A-F]+:[^:]*:[^:]*:([^:]+):")
          set(_reason "${CMAKE_MATCH_1}")
          if(_reason STREQUAL "key values mismatch")
            set(_reason "the private key does not match the certificate (${_reason})")
          endif()
          list(APPEND _cause "${_reason}")
        elseif(_line MATCHES "[Tt]imestamp|HTTP failure")
          list(APPEND _cause "${_line}")
        endif()
      endforeach()
      list(REMOVE_DUPLICATES _cause)
      list(JOIN _cause "; " _cause)
      if(_cause STREQUAL "")
        set(_cause "osslsigncode ended with ${_result}")
      endif()
      string(REPLACE ";" "\n    " _output "${_lines}")
      message(FATAL_ERROR "\n package: signing ${_binary} failed: ${_cause}\n"
        " osslsigncode said:\n    ${_output}\n")
    endif()
    # The signed file keeps the program's run bits, as installed.
    file(CHMOD "${_path}.signed" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    file(RENAME "${_path}.signed" "${_path}")
    message(STATUS "Signed: ${_path}")
  endforeach()
endif()

# The symbol store: each binary with symbols and its PDB again, under the
# keys by which a debugger's symbol path finds them (SymSrv's flat
# layout): <name>.pdb/<GUID><age>/ and <name>.<ext>/<TimeDateStamp><SizeOfImage>/,
# the shipped bytes, signed if they are.
if(TAVREK_SYMBOL_STORE)
  foreach(_binary Tavrek.dll qelhost.exe)
    set(_path "${_root}/${_binary}")
    execute_process(COMMAND "${TAVREK_READOBJ}" --file-headers --coff-debug-directory "${_path}"
      RESULT_VARIABLE _result OUTPUT_VARIABLE _headers ERROR_VARIABLE _headers)
    if(NOT _result EQUAL 0)
      message(FATAL_ERROR "package: cannot read the headers of ${_binary}: ${_headers}")
    endif()
    string(REGEX MATCH "\n  TimeDateStamp: [^\n]*[(]0x([0-9A-Fa-f]+)[)]" _ "${_headers}")
    set(_stamp "${CMAKE_MATCH_1}")
    string(REGEX MATCH "\n  SizeOfImage: ([0-9]+)" _ "${_headers}")
    set(_size "${CMAKE_MATCH_1}")
    string(REGEX MATCH "PDBGUID: .([0-9A-F-]+)." _ "${_headers}")
    string(REPLACE "-" "" _guid "${CMAKE_MATCH_1}")
    string(LENGTH "${_guid}" _guid_digits)
    string(REGEX MATCH "PDBAge: ([0-9]+)" _ "${_headers}")
    set(_age "${CMAKE_MATCH_1}")
    string(REGEX MATCH "PDBFileName: ([^\n]+)" _ "${_headers}")
    set(_pdb "${CMAKE_MATCH_1}")
    if(_stamp STREQUAL "" OR _size STREQUAL "" OR NOT _guid_digits EQUAL 32 OR _age STREQUAL "" OR _pdb STREQUAL "")
      message(FATAL_ERROR "package: ${_binary} lacks a time stamp, an image size or a CodeView record:\n${_headers}")
    endif()
    # Time stamp as 8 upper-case digits, the size and the age in hex.
    string(LENGTH "${_stamp}" _digits)
    while(_digits LESS 8)
      string(PREPEND _stamp 0)
      math(EXPR _digits "${_digits} + 1")
    endwhile()
    string(TOUPPER "${_stamp}" _stamp)
    math(EXPR _size "${_size}" OUTPUT_FORMAT HEXADECIMAL)
    string(REGEX REPLACE "^0x" "" _size "${_size}")
    math(EXPR _age "${_age}" OUTPUT_FORMAT HEXADECIMAL)
    string(REGEX REPLACE "^0x" "" _age "${_age}")
    string(TOUPPER "${_age}" _age)
    foreach(_pair "${_binary}|${_stamp}${_size}" "${_pdb}|${_guid}${_age}")
      string(REPLACE "|" ";" _pair "${_pair}")
      list(GET _pair 0 _file)
      list(GET _pair 1 _key)
      set(_stored "${_root}/symbols/${_file}/${_key}/${_file}")
      message(STATUS "Installing (symbol store): ${_stored}")
      file(MAKE_DIRECTORY "${_root}/symbols/${_file}/${_key}")
      file(COPY_FILE "${_root}/${_file}" "${_stored}")
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_stored}")
    endforeach()
  endforeach()
endif()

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
