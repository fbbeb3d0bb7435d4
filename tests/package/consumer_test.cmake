# MODE install: installs the build into a fresh prefix, checks what the prefix holds, builds
# a small host against it with find_package and the same toolchain, and runs that host under
# Wine. MODE zip: makes the zip with cpack and checks what it holds.
# Arguments: MODE, BUILD_DIR, SOURCE_DIR, WORK_DIR, TOOLCHAIN, WINE_RUN, WINEPREFIX, OBJDUMP.
cmake_minimum_required(VERSION 3.21)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${output}")
  endif()
  set(run_output "${output}" PARENT_SCOPE)
endfunction()

# rkscan of an unpacked or installed tree scans a folder of that tree with the engine beside
# it: nothing hidden (exit 0), and a report that says so. Wine refuses everyone the device of
# Z: (the Linux root) as a blocked volume would be refused: then the scan says it was blinded
# there (exit 3), and nothing else.
function(run_rkscan tree)
  string(REPLACE "/" "\\" folder "Z:${tree}/include")
  execute_process(COMMAND env HOLMVIK_WINEPREFIX=${WINEPREFIX} ${WINE_RUN} ${tree}/bin/rkscan.exe -f ${folder}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(result EQUAL 3 AND output MATCHES "Blinded views \\(1\\):\n  Z: raw device of a local NTFS drive denied")
    set(result 0)
  endif()
  if(NOT result EQUAL 0 OR NOT output MATCHES "nothing hidden found")
    message(FATAL_ERROR "rkscan.exe of ${tree} on ${folder}: exit ${result}\n${output}\n${errors}")
  endif()
endfunction()

# The integrations name the SHA-256 of the binaries shipped beside them.
function(check_hashes tree)
  file(SHA256 ${tree}/bin/rkscan.exe rkscan)
  file(SHA256 ${tree}/bin/holmvik.dll library)
  file(SHA256 ${tree}/bin/morvex.dll engine)
  file(READ ${tree}/integrations/velociraptor/Custom.Holmvik.RootkitScan.yaml artifact)
  file(READ ${tree}/integrations/wazuh/agent-ossec.conf.xml wodle)
  foreach(hash ${rkscan} ${library} ${engine})
    string(FIND "${artifact}" "expected_hash: \"${hash}\"" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the artifact of ${tree} lacks the hash ${hash}:\n${artifact}")
    endif()
  endforeach()
  string(FIND "${wodle}" "<verify_sha256>${rkscan}</verify_sha256>" at)
  if(at EQUAL -1 OR artifact MATCHES "@[A-Z_]+@")
    message(FATAL_ERROR "the wodle or the artifact of ${tree} holds no hash of rkscan.exe ${rkscan}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
# Exactly the shipped files, nothing of the tests or the build.
set(expected
  README.md
  bin/holmvik.dll
  bin/morvex.dll
  bin/rkscan.exe
  include/holmvik/engine.h
  include/holmvik/engine_views.h
  include/holmvik/rkapi.h
  include/holmvik/rkchar.h
  integrations/README.md
  integrations/elastic/README.md
  integrations/elastic/elastic-agent-rkscan.yml
  integrations/elastic/filebeat-rkscan.yml
  integrations/velociraptor/Custom.Holmvik.RootkitScan.yaml
  integrations/velociraptor/README.md
  integrations/wazuh/README.md
  integrations/wazuh/agent-ossec.conf.xml
  integrations/wazuh/holmvik_rkscan_rules.xml
  lib/cmake/holmvik/holmvikConfig.cmake
  lib/cmake/holmvik/holmvikConfigVersion.cmake
  lib/cmake/holmvik/holmvikTargets-relwithdebinfo.cmake
  lib/cmake/holmvik/holmvikTargets.cmake
  lib/holmvik.lib
  lib/libholmvik.dll.a)

if(MODE STREQUAL "zip")
  run(cpack --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR})
  file(GLOB zip ${WORK_DIR}/holmvik-*-win64.zip)
  if(NOT zip)
    message(FATAL_ERROR "cpack made no zip:\n${run_output}")
  endif()
  file(ARCHIVE_EXTRACT INPUT ${zip} DESTINATION ${WORK_DIR}/unpacked)
  file(GLOB top RELATIVE ${WORK_DIR}/unpacked ${WORK_DIR}/unpacked/*)
  if(NOT top MATCHES "^holmvik-[0-9]+\\.[0-9]+\\.[0-9]+-win64$")
    message(FATAL_ERROR "the zip's top folder is '${top}'")
  endif()
  set(tree ${WORK_DIR}/unpacked/${top})
  file(GLOB_RECURSE packed RELATIVE ${tree} ${tree}/*)
  list(SORT packed)
  if(NOT packed STREQUAL expected)
    message(FATAL_ERROR "zipped files:\n  ${packed}\nexpected:\n  ${expected}")
  endif()
  # Stripped, but still the same exports.
  execute_process(COMMAND ${OBJDUMP} -p -h ${tree}/bin/holmvik.dll OUTPUT_VARIABLE exports)
  if(NOT exports MATCHES "rkAPI_SetExcludeOpt" OR exports MATCHES "\\.debug_info")
    message(FATAL_ERROR "holmvik.dll in the zip:\n${exports}")
  endif()
  execute_process(COMMAND ${OBJDUMP} -p -h ${tree}/bin/morvex.dll OUTPUT_VARIABLE exports)
  # The engine's interface and its views, and no switch or counter of its test build.
  if(NOT exports MATCHES "RBTrueColor" OR NOT exports MATCHES "RBGrayscale" OR NOT exports MATCHES "MorvexScanViews"
     OR exports MATCHES "Crossview" OR exports MATCHES "\\.debug_info")
    message(FATAL_ERROR "morvex.dll in the zip:\n${exports}")
  endif()
  run_rkscan(${tree})
  check_hashes(${tree})
  return()
endif()

set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
list(SORT installed)
if(NOT installed STREQUAL expected)
  message(FATAL_ERROR "installed files:\n  ${installed}\nexpected:\n  ${expected}")
endif()

# The toolchain searches packages only below its own root; the prefix is added to that root
# the way a cross build of a vendor's host would add its third-party folder.
file(WRITE ${WORK_DIR}/toolchain.cmake
  "include(${TOOLCHAIN})\nlist(APPEND CMAKE_FIND_ROOT_PATH ${prefix})\n")
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package/consumer -B ${WORK_DIR}/build -G "Unix Makefiles"
    -DCMAKE_TOOLCHAIN_FILE=${WORK_DIR}/toolchain.cmake -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)

foreach(program consumer consumer_msvc_lib)
  if(program STREQUAL consumer_msvc_lib)
    # Nothing copied it there: the DLL comes from the prefix.
    file(COPY ${prefix}/bin/holmvik.dll DESTINATION ${WORK_DIR}/build)
  endif()
  execute_process(COMMAND env HOLMVIK_WINEPREFIX=${WINEPREFIX} ${WINE_RUN} ${WORK_DIR}/build/${program}.exe
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
  if(NOT result EQUAL 0 OR NOT output MATCHES "consumer: holmvik.dll answered")
    message(FATAL_ERROR "${program}.exe: exit ${result}\n${output}\n${errors}")
  endif()
  message(STATUS "${program}.exe: ${output}")
endforeach()
run_rkscan(${prefix})
check_hashes(${prefix})
