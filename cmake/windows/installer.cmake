# The installer, made with makensis (Debian's nsis) from installer/tandril.nsi:
# installer/Tandril-<version>-setup.exe in the build folder, from tandril.exe and the voice
# helper, once both programs are built here.
find_program(TANDRIL_MAKENSIS makensis)
if(NOT TANDRIL_MAKENSIS)
  message(STATUS "makensis not found: no installer (Debian's nsis)")
  return()
endif()

# The application identity that the Start-menu shortcut carries: the one the client's notices use.
file(STRINGS ${S}/client/shell/ui.h tandril_app_id_line REGEX "kAppID = \"[^\"]+\"")
string(REGEX REPLACE ".*kAppID = \"([^\"]+)\".*" "\\1" TANDRIL_APP_ID "${tandril_app_id_line}")
if(NOT TANDRIL_APP_ID)
  message(FATAL_ERROR "no kAppID in client/shell/ui.h")
endif()

# tandril_installer(<target> OUTPUT <setup.exe> VERSION <x.y.z> MAIN <target> VOICE <target>)
# builds the installer of the two programs (executable targets) as <target>.
function(tandril_installer target)
  cmake_parse_arguments(I "" "OUTPUT;VERSION;MAIN;VOICE" "" ${ARGN})
  set(warnings "")
  if(TANDRIL_WERROR)
    set(warnings -WX)
  endif()
  get_filename_component(dir ${I_OUTPUT} DIRECTORY)
  # The programs go in without their debug information (a fault report gives each frame as
  # module and offset, which the build's own copy resolves): half the size, half the time.
  set(payload ${CMAKE_CURRENT_BINARY_DIR}/${target}_payload)
  add_custom_command(OUTPUT ${I_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir} ${payload}
    COMMAND ${CMAKE_STRIP} --strip-debug -o ${payload}/main.exe $<TARGET_FILE:${I_MAIN}>
    COMMAND ${CMAKE_STRIP} --strip-debug -o ${payload}/voice.exe $<TARGET_FILE:${I_VOICE}>
    COMMAND ${TANDRIL_MAKENSIS} -V2 ${warnings} -INPUTCHARSET UTF8 -DVERSION=${I_VERSION} -DVERSION4=${I_VERSION}.0
      -DAPP_ID=${TANDRIL_APP_ID} -DMAIN_EXE=${payload}/main.exe -DVOICE_EXE=${payload}/voice.exe
      -DOUTFILE=${I_OUTPUT} ${S}/installer/tandril.nsi
    DEPENDS ${S}/installer/tandril.nsi ${I_MAIN} ${I_VOICE}
    COMMENT "Building ${I_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${I_OUTPUT})
endfunction()

# The programs, found by the names of their files.
get_property(tandril_targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
set(tandril_main "")
set(tandril_voice "")
foreach(t ${tandril_targets})
  get_target_property(type ${t} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    continue()
  endif()
  get_target_property(name ${t} OUTPUT_NAME)
  if(NOT name)
    set(name ${t})
  endif()
  if(name STREQUAL "tandril")
    set(tandril_main ${t})
  elseif(name STREQUAL "Tandril语音")
    set(tandril_voice ${t})
  endif()
endforeach()
if(tandril_main AND tandril_voice)
  # Beside it, the versions of the libraries it carries (scripts/windows/libraries.sh).
  if(EXISTS ${W}/versions.txt)
    configure_file(${W}/versions.txt ${CMAKE_BINARY_DIR}/installer/versions.txt COPYONLY)
  endif()
  tandril_installer(tandril_installer OUTPUT ${CMAKE_BINARY_DIR}/installer/Tandril-${TANDRIL_VERSION}-setup.exe
    VERSION ${TANDRIL_VERSION} MAIN ${tandril_main} VOICE ${tandril_voice})
else()
  message(STATUS "no installer: tandril.exe and Tandril语音.exe are not both built here")
endif()

if(BUILD_TESTING)
  # Installers of stand-ins at two versions, next to the test program.
  foreach(v 4.3.3 4.3.4)
    string(REPLACE "." "_" id ${v})
    add_executable(installer_stand_in_${id} ${S}/tests/installer/stand_in.cpp)
    target_compile_definitions(installer_stand_in_${id} PRIVATE STAND_IN_VERSION="${v}")
    target_link_options(installer_stand_in_${id} PRIVATE -municode)
    tandril_installer(installer_stand_in_setup_${id} OUTPUT ${CMAKE_BINARY_DIR}/stand-in-${v}-setup.exe
      VERSION ${v} MAIN installer_stand_in_${id} VOICE installer_stand_in_${id})
  endforeach()
  # It installs into the user's profile and closes every program that holds the instance
  # window, so it runs in a Wine prefix of its own, one case after the other (a single test),
  # and with the desktop's tests locked out: setup's window takes the focus.
  add_executable(installer_tests ${S}/tests/installer/installer_windows_test.cpp)
  target_link_libraries(installer_tests PRIVATE win_gtest ole32 shell32 uuid propsys version advapi32)
  set_target_properties(installer_tests PROPERTIES TANDRIL_TEST ON)
  add_dependencies(installer_tests installer_stand_in_setup_4_3_3 installer_stand_in_setup_4_3_4)
  add_test(NAME installer_tests COMMAND installer_tests)
  set_tests_properties(installer_tests PROPERTIES TIMEOUT 600 RESOURCE_LOCK desktop
    ENVIRONMENT WINEPREFIX=${CMAKE_BINARY_DIR}/wine-installer-tests)
endif()
