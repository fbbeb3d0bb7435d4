# The shipped package, for Windows hosts: `cmake --install` puts holmvik.dll with the
# reference engine beside it (bin/morvex.dll), its import libraries for MinGW
# (libholmvik.dll.a) and MSVC (holmvik.lib), the public headers, the CMake package
# (find_package(holmvik) -> holmvik::holmvik), rkscan.exe and its fleet integrations into a
# prefix; `cpack` makes a zip of the same tree.
if(NOT WIN32)
  return()
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(HOLMVIK_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/holmvik)
install(TARGETS holmvik EXPORT holmvikTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/holmvik.lib DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The library loads its engine from its own folder; the DLL alone, no import library.
install(TARGETS morvex_crossview RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/holmvik DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(EXPORT holmvikTargets NAMESPACE holmvik:: DESTINATION ${HOLMVIK_PACKAGE_DIR})
configure_package_config_file(cmake/holmvikConfig.cmake.in ${CMAKE_BINARY_DIR}/holmvikConfig.cmake
  INSTALL_DESTINATION ${HOLMVIK_PACKAGE_DIR})
# 0.x releases may change the interface between minor versions.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/holmvikConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/holmvikConfig.cmake ${CMAKE_BINARY_DIR}/holmvikConfigVersion.cmake
  DESTINATION ${HOLMVIK_PACKAGE_DIR})
install(FILES README.md DESTINATION .)
# The fleet integrations, with the SHA-256 of the binaries beside them filled in where the
# samples check what they run (after stripping: install rules run in the order written, and
# every binary's rule comes before this one).
install(DIRECTORY integrations/ DESTINATION integrations)
install(CODE [[
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(SHA256 "${root}/bin/rkscan.exe" rkscan)
  file(SHA256 "${root}/bin/holmvik.dll" library)
  file(SHA256 "${root}/bin/morvex.dll" engine)
  foreach(sample velociraptor/Custom.Holmvik.RootkitScan.yaml wazuh/agent-ossec.conf.xml)
    file(READ "${root}/integrations/${sample}" text)
    string(REPLACE "@RKSCAN_SHA256@" "${rkscan}" text "${text}")
    string(REPLACE "@HOLMVIK_SHA256@" "${library}" text "${text}")
    string(REPLACE "@MORVEX_SHA256@" "${engine}" text "${text}")
    file(WRITE "${root}/integrations/${sample}" "${text}")
  endforeach()
]])

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME holmvik)
set(CPACK_PACKAGE_VENDOR Holmvik)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Rootkit scan library for anti-malware hosts")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME holmvik-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The zip ships binaries without debug information; the build tree keeps it.
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
include(CPack)
