# The release ZIP, Tavrek-<version>-<arch>.zip. At its top what an operator
# deploys, Tavrek.dll with its symbols, and qelhost; a host's header and
# import libraries; the example; and the test stand-ins in a folder whose
# name says what they are, never next to the driver. Text files get CR LF
# and SHA256SUMS covers every file (cmake/PackageFinish.cmake).
# TAVREK_EXAMPLE_REPLY_BYTES: what README.txt's "sources" example shows
# of the service's reply for the example's five computers, whose records
# are wider at 64 bits (the package check runs the example).
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(TAVREK_ARCH win64)
  set(_llvm_machine i386:x86-64)
  set(TAVREK_EXAMPLE_REPLY_BYTES 339)
else()
  set(TAVREK_ARCH win32)
  set(_llvm_machine i386)
  set(TAVREK_EXAMPLE_REPLY_BYTES 271)
endif()
set(TAVREK_STAND_INS_FOLDER test-stand-ins-NOT-FOR-DEPLOYMENT)

# Import libraries of the driver from its export list: GNU ld's archive
# and a Microsoft-format one (short import records), as link.exe expects.
set(_def ${PROJECT_SOURCE_DIR}/src/Tavrek.def)
set(_implib_dir ${PROJECT_BINARY_DIR}/package-lib)
set(_implibs ${_implib_dir}/libTavrek.dll.a)
# dlltool names the archive's symbols after the output path: a relative
# one keeps the build folder out of them.
file(MAKE_DIRECTORY ${_implib_dir})
add_custom_command(OUTPUT ${_implib_dir}/libTavrek.dll.a
  COMMAND ${CMAKE_DLLTOOL} --input-def ${_def} --dllname Tavrek.dll
          --output-lib libTavrek.dll.a
  WORKING_DIRECTORY ${_implib_dir}
  DEPENDS ${_def}
  COMMENT "Import library libTavrek.dll.a from Tavrek.def"
  VERBATIM)
find_program(TAVREK_LLVM_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
if(TAVREK_LLVM_DLLTOOL)
  add_custom_command(OUTPUT ${_implib_dir}/Tavrek.lib
    COMMAND ${TAVREK_LLVM_DLLTOOL} -m ${_llvm_machine} -d ${_def} -D Tavrek.dll
            -l ${_implib_dir}/Tavrek.lib
    DEPENDS ${_def}
    COMMENT "Import library Tavrek.lib from Tavrek.def"
    VERBATIM)
  list(APPEND _implibs ${_implib_dir}/Tavrek.lib)
else()
  message(WARNING "llvm-dlltool not found (scripts/setup installs it): the package lacks lib/Tavrek.lib")
endif()
add_custom_target(package_implibs ALL DEPENDS ${_implibs})
# The binaries the ZIP holds, each hardened and the same from build to
# build where it is defined; with the import libraries what
# scripts/package builds, without the tests.
set(_shipped Tavrek qelhost QelClient QelCommon QelComputerItem)
add_custom_target(release_files)
add_dependencies(release_files ${_shipped} package_implibs)

# GNU strip stamps a PE header with the time of its run unless
# SOURCE_DATE_EPOCH names one: 0, as the linker's --no-insert-timestamp
# leaves it, so the shipped binaries are the same from run to run (the
# release's llvm-strip keeps lld's stamp, a hash of the image). The
# install's later steps run in the same process and see it too.
install(CODE "set(ENV{SOURCE_DATE_EPOCH} 0)")
# Binaries, stripped by CPack; the build's import library of the driver
# stays out, the package has its own from the export list.
install(TARGETS Tavrek RUNTIME DESTINATION . LIBRARY DESTINATION .
  ARCHIVE DESTINATION lib EXCLUDE_FROM_ALL COMPONENT unpackaged)
install(TARGETS qelhost RUNTIME DESTINATION .)
install(FILES $<TARGET_FILE_DIR:Tavrek>/Tavrek.pdb $<TARGET_FILE_DIR:qelhost>/qelhost.pdb
  DESTINATION .)
install(TARGETS QelClient QelCommon QelComputerItem
  RUNTIME DESTINATION ${TAVREK_STAND_INS_FOLDER} LIBRARY DESTINATION ${TAVREK_STAND_INS_FOLDER})
install(FILES ${_implibs} DESTINATION lib)

# Text files, written with CR LF line ends when the package is made:
# pairs of source and destination in the package. The READMEs take their
# tables from the tree's own: the failures from README.md, the stand-ins'
# settings from family/stub/README.md; README.txt takes qelhost's
# reference whole from host/qelhost-reference.txt, of which qelhost's
# help is made too (cmake/QelhostHelp.cmake).
set(_reference ${PROJECT_SOURCE_DIR}/host/qelhost-reference.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_reference})
file(READ ${_reference} TAVREK_QELHOST_REFERENCE)
# Its placeholders (the example's reply bytes) as README.txt's own.
string(CONFIGURE "${TAVREK_QELHOST_REFERENCE}" TAVREK_QELHOST_REFERENCE @ONLY)
string(REGEX REPLACE "\n+$" "" TAVREK_QELHOST_REFERENCE "${TAVREK_QELHOST_REFERENCE}")
include(${CMAKE_CURRENT_LIST_DIR}/TextTable.cmake)
tavrek_text_table(${PROJECT_SOURCE_DIR}/README.md
  "| What happened | Result | Last-error | Left on disk |" TAVREK_FAILURE_TABLE)
tavrek_text_table(${PROJECT_SOURCE_DIR}/family/stub/README.md
  "| Stand-in | Configured when | Unconfigured |" TAVREK_STAND_INS_CONFIGURED)
tavrek_text_table(${PROJECT_SOURCE_DIR}/family/stub/README.md
  "| Variable | Read by | Meaning |" TAVREK_STAND_INS_SETTINGS)
set(_readme ${PROJECT_BINARY_DIR}/package-text/README.txt)
configure_file(${PROJECT_SOURCE_DIR}/package/README.txt ${_readme} @ONLY)
set(_stand_ins_readme ${PROJECT_BINARY_DIR}/package-text/stand-ins-README.txt)
configure_file(${PROJECT_SOURCE_DIR}/package/stand-ins-README.txt ${_stand_ins_readme} @ONLY)
set(_text
  ${_readme} README.txt
  ${PROJECT_SOURCE_DIR}/LICENSE LICENSE.txt
  ${PROJECT_SOURCE_DIR}/CHANGELOG.md CHANGELOG.txt
  ${PROJECT_SOURCE_DIR}/src/Tavrek.def lib/Tavrek.def
  ${_stand_ins_readme} ${TAVREK_STAND_INS_FOLDER}/README.txt
  ${PROJECT_SOURCE_DIR}/examples/demo.cmd examples/demo.cmd
  ${PROJECT_SOURCE_DIR}/examples/active.txt examples/active.txt
  ${PROJECT_SOURCE_DIR}/examples/replica/COMPUTERLIST/ComputerList.txt
  examples/replica/COMPUTERLIST/ComputerList.txt)
if(EXISTS ${PROJECT_SOURCE_DIR}/include/Tavrek.h)
  list(APPEND _text ${PROJECT_SOURCE_DIR}/include/Tavrek.h include/Tavrek.h)
endif()
# The symbol store (cmake/PackageFinish.cmake) needs lld's images and the
# PDBs that place every address: the release's compiler.
set(_store OFF)
if(TAVREK_COMPILER STREQUAL "clang")
  find_program(TAVREK_READOBJ NAMES llvm-readobj-19 REQUIRED)
  set(_store ON)
endif()
install(CODE "
  set(TAVREK_SYMBOL_STORE ${_store})
  set(TAVREK_READOBJ \"${TAVREK_READOBJ}\")
  set(TAVREK_PACKAGE_TEXT \"${_text}\")
  set(TAVREK_SOURCE_TIME ${TAVREK_SOURCE_TIME})
  set(TAVREK_VERSION ${TAVREK_VERSION_TEXT})
  include(\"${PROJECT_SOURCE_DIR}/cmake/PackageFinish.cmake\")
")

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Tavrek)
set(CPACK_PACKAGE_VENDOR "Tavrek developers")
set(CPACK_PACKAGE_VERSION ${TAVREK_VERSION_TEXT})
set(CPACK_SYSTEM_NAME ${TAVREK_ARCH})
set(CPACK_PACKAGE_FILE_NAME Tavrek-${TAVREK_VERSION_TEXT}-${TAVREK_ARCH})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
# Tavrek-<version>-<arch>.zip.sha256 beside the ZIP, for its download.
set(CPACK_PACKAGE_CHECKSUM SHA256)
include(CPack)
