# Installing a program as a desktop program: the binary, its desktop entry, AppStream metainfo,
# manual page and icon, and the checks of those files as tests.
#
#   vp_install_desktop_program(<target> DESKTOP <file> METAINFO <file> MANPAGE <file>
#                              [ICON <svg>])
#
# ICON installs the SVG and PNGs rendered from it into the hicolor theme under the SVG's name,
# and gives <target> the PNGs as the resources :/icons/<size>.png, for the window icon when the
# theme has none (a run from the build tree).
include_guard(GLOBAL)
include(GNUInstallDirs)

set(VP_ICON_SIZES 16 22 24 32 48 64 128 256)

function(vp_install_desktop_program target)
  cmake_parse_arguments(P "" "DESKTOP;METAINFO;MANPAGE;ICON" "" ${ARGN})
  foreach(required DESKTOP METAINFO MANPAGE)
    if(NOT P_${required})
      message(FATAL_ERROR "vp_install_desktop_program(${target}): ${required} is missing")
    endif()
  endforeach()

  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${P_DESKTOP} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${P_METAINFO} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

  # Debian wants manual pages compressed, without a time stamp.
  get_filename_component(manName ${P_MANPAGE} NAME)
  string(REGEX MATCH "[0-9]$" section ${manName})
  set(manGz ${CMAKE_CURRENT_BINARY_DIR}/${manName}.gz)
  add_custom_command(OUTPUT ${manGz}
    COMMAND gzip -9n -c ${P_MANPAGE} > ${manGz}
    DEPENDS ${P_MANPAGE} VERBATIM)
  add_custom_target(${target}_manpage ALL DEPENDS ${manGz})
  install(FILES ${manGz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})

  if(P_ICON)
    find_program(VP_RSVG_CONVERT rsvg-convert REQUIRED)
    get_filename_component(iconName ${P_ICON} NAME_WE)
    install(FILES ${P_ICON}
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
    set(pngs)
    foreach(size ${VP_ICON_SIZES})
      set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_icons)
      set(png ${dir}/${size}.png)
      add_custom_command(OUTPUT ${png}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
        COMMAND ${VP_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${P_ICON}
        DEPENDS ${P_ICON} VERBATIM)
      list(APPEND pngs ${png})
      install(FILES ${png} RENAME ${iconName}.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
    endforeach()
    qt_add_resources(${target} ${target}_icons PREFIX /icons BASE ${dir} FILES ${pngs})
  endif()

  if(BUILD_TESTING)
    find_program(VP_DESKTOP_FILE_VALIDATE desktop-file-validate REQUIRED)
    find_program(VP_APPSTREAMCLI appstreamcli REQUIRED)
    add_test(NAME ${target}.DesktopEntryIsValid
      COMMAND ${VP_DESKTOP_FILE_VALIDATE} ${P_DESKTOP})
    add_test(NAME ${target}.MetainfoIsValid
      COMMAND ${VP_APPSTREAMCLI} validate --no-net ${P_METAINFO})
  endif()
endfunction()
