# mirevane_windows_executable(<target>)
# Makes <target> the Windows program: the resources of mirevane.rc.in, the PE
# settings (ASLR with high-entropy addresses, DEP, terminal-server aware,
# GUI subsystem 6.0, a 1 MiB main-thread stack with 4 KiB committed), and
# WebView2Loader.dll copied beside it.
set(mirevane_windows_packaging_dir ${CMAKE_CURRENT_LIST_DIR})

function(mirevane_windows_executable target)
  set(CMAKE_CURRENT_LIST_DIR ${mirevane_windows_packaging_dir})
  file(SIZE ${MIREVANE_ICON_PNG} MIREVANE_ICON_PNG_SIZE)
  # The company is the middle part of the identifier: com.<company>.app.
  string(REGEX REPLACE "^[^.]+\\.([^.]+)\\..*$" "\\1" MIREVANE_COMPANY "${MIREVANE_IDENTIFIER}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/generated/${target}.rc)
  configure_file(${mirevane_windows_packaging_dir}/mirevane.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_source_files_properties(${rc} PROPERTIES
    OBJECT_DEPENDS "${MIREVANE_ICON_PNG};${mirevane_windows_packaging_dir}/mirevane.manifest")
  target_link_options(${target} PRIVATE
    LINKER:--subsystem,windows:6.0
    LINKER:--major-subsystem-version,6 LINKER:--minor-subsystem-version,0
    LINKER:--dynamicbase LINKER:--high-entropy-va LINKER:--nxcompat LINKER:--tsaware
    "SHELL:-Xlinker --stack -Xlinker 1048576,4096")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${MIREVANE_WEBVIEW2_LOADER_DLL} $<TARGET_FILE_DIR:${target}>
    VERBATIM)
endfunction()
