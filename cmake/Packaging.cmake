# What an operator unpacks: the driver, the family's declarations and
# export lists, the host, the stand-ins in a folder of their own, the
# example state and the documents.
install(TARGETS Tavrek RUNTIME DESTINATION . LIBRARY DESTINATION .)
install(TARGETS qelhost RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/src/Tavrek.def DESTINATION .)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION include)
install(FILES
  ${PROJECT_SOURCE_DIR}/family/QelClient.def
  ${PROJECT_SOURCE_DIR}/family/QelCommon.def
  ${PROJECT_SOURCE_DIR}/family/QelComputerItem.def
  DESTINATION family)
install(TARGETS QelClient QelCommon QelComputerItem RUNTIME DESTINATION stand-ins LIBRARY DESTINATION stand-ins)
install(FILES ${PROJECT_SOURCE_DIR}/family/stub/README.md DESTINATION stand-ins RENAME README-stand-ins.md)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION examples)
install(FILES
  ${PROJECT_SOURCE_DIR}/README.md
  ${PROJECT_SOURCE_DIR}/LICENSE
  ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Tavrek)
set(CPACK_PACKAGE_VENDOR "Tavrek developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The ZIP is named for the architecture of its DLLs.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_SYSTEM_NAME win32)
endif()
set(CPACK_PACKAGE_FILE_NAME Tavrek-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
