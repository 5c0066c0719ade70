# The installed layout and the Debian package built from it (cpack -G DEB in the build folder).
#
# Component "player", the package gesture-detector: the program in bin/, the two models it loads in
# share/gesture_detector/models, its manual page, its desktop entry, icon and AppStream file (named
# by GD_DESKTOP_ID), and the copyright file and changelog in share/doc/gesture-detector. Component "tools": the developer tools gesture_replay and
# gesture_bench, installed by cmake --install but kept out of the package (gesture_bench needs the
# source tree's test data). The binaries go into the package stripped; their debug symbols go into
# gesture-detector-dbgsym.

install(TARGETS gesture_detector RUNTIME DESTINATION bin COMPONENT player)
install(TARGETS gesture_replay gesture_bench RUNTIME DESTINATION bin COMPONENT tools)
set(GD_INSTALLED_MODELS palm_detection_full.tflite hand_landmark_full.tflite)
foreach(model IN LISTS GD_INSTALLED_MODELS)
  install(CODE "if(NOT EXISTS \"${GD_MODEL_DIR}/${model}\")
    message(FATAL_ERROR \"${GD_MODEL_DIR}/${model} is missing: scripts/setup.sh fetches the models\")
  endif()" COMPONENT player)
  install(FILES "${GD_MODEL_DIR}/${model}" DESTINATION share/gesture_detector/models
          COMPONENT player)
endforeach()

# The changelog's latest entry is this version's.
file(STRINGS packaging/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^gesture-detector \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with '${changelog_top}', expected an entry for "
                      "gesture-detector (${PROJECT_VERSION}): add one for this version")
endif()

# The application menu's entry, its icon in the hicolor theme, and the AppStream file that software
# centres read; the entry's StartupWMClass is the window's WM_CLASS (app/display.h).
install(FILES packaging/${GD_DESKTOP_ID}.desktop DESTINATION share/applications COMPONENT player)
install(FILES packaging/${GD_DESKTOP_ID}.svg DESTINATION share/icons/hicolor/scalable/apps
        COMPONENT player)
install(FILES packaging/${GD_DESKTOP_ID}.metainfo.xml DESTINATION share/metainfo COMPONENT player)
file(READ packaging/${GD_DESKTOP_ID}.metainfo.xml metainfo)
if(NOT metainfo MATCHES "<release version=\"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "packaging/${GD_DESKTOP_ID}.metainfo.xml has no <release> for "
                      "${PROJECT_VERSION}: add one for this version")
endif()

# The manual page and the changelog, compressed as Debian has them: gzip -9 without the file's
# name and time, so that the same sources give the same bytes. configure_file replaces every
# @NAME@ of the page's template, so text with @ signs of its own comes in through a variable too:
# the npm package's name has two.
find_program(GD_GZIP gzip REQUIRED)
set(doc_dir "${CMAKE_BINARY_DIR}/packaging")
set(GD_MODEL_PACKAGE "@mediapipe/hands@0.4.1675469240")
configure_file(packaging/gesture_detector.1.in "${doc_dir}/gesture_detector.1" @ONLY)
configure_file(packaging/changelog "${doc_dir}/changelog" COPYONLY)
add_custom_command(OUTPUT "${doc_dir}/gesture_detector.1.gz" "${doc_dir}/changelog.gz"
                   COMMAND "${GD_GZIP}" -9nkf gesture_detector.1 changelog
                   DEPENDS "${doc_dir}/gesture_detector.1" "${doc_dir}/changelog"
                   WORKING_DIRECTORY "${doc_dir}" VERBATIM)
add_custom_target(gd_package_docs ALL DEPENDS "${doc_dir}/gesture_detector.1.gz"
                                              "${doc_dir}/changelog.gz")
install(FILES "${doc_dir}/gesture_detector.1.gz" DESTINATION share/man/man1 COMPONENT player)
install(FILES packaging/copyright "${doc_dir}/changelog.gz" DESTINATION share/doc/gesture-detector
        COMPONENT player)

set(CPACK_PACKAGE_NAME gesture-detector)
set(CPACK_PACKAGE_VENDOR "gesture_detector maintainers")
set(CPACK_PACKAGE_CONTACT
    "gesture_detector maintainers <maintainers@users.noreply.c-seed-c0e9efc9.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Steer water in Minecraft with hand gestures in front of a webcam")
# Each line here is one line of the package's description, indented by one blank: at most 79
# characters, so that the line stays within 80.
set(CPACK_PACKAGE_DESCRIPTION
    "Tracks one hand through a webcam and recognises an open hand (freeze), a fist
(boil) and a pointing index finger (move). Each change of power replaces
~/minecraft_gestures.json, which the game reads. A mirrored preview window
shows the hand and the current power.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL player)
set(CPACK_DEBIAN_PLAYER_PACKAGE_NAME gesture-detector)
set(CPACK_DEBIAN_PLAYER_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # GD_DEB_FILE: the program names it
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${GD_DEB_ARCH}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The shared libraries the program links (OpenCV, XNNPACK, ...), found by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Stripped binaries in the package, their debug symbols in gesture-detector-dbgsym (.ddeb), which
# repair_dbgsym.cmake mends after CPack has built it.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/repair_dbgsym.cmake")
include(CPack)
