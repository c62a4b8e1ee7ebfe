# Dependencies of the Windows cross build (included by the top-level
# CMakeLists.txt when the target system is Windows). Debian has mingw-w64
# builds of none of the libraries the program uses, so:
#   - the build-time generators (bundle and icon) are built for the build
#     machine in a nested host build and run from there;
#   - the Brotli decoder is compiled from Debian's brotli source package;
#   - nlohmann-json is header-only: its headers are used as they are;
#   - ICU's IDNA functions come from the icu.dll that Windows 10 and later
#     ship, loaded when first used (icu_runtime.cpp); the build uses the
#     build machine's ICU headers, which declare the same stable C API;
#   - the WebView2 SDK is restored from NuGet into the build folder.
include(ExternalProject)

set(mirevane_deps_dir ${CMAKE_BINARY_DIR}/windows-deps)
set(mirevane_deps_scripts ${CMAKE_CURRENT_LIST_DIR})

# ---- build-machine generators -------------------------------------------------
set(mirevane_host_dir ${CMAKE_BINARY_DIR}/host-tools)
ExternalProject_Add(mirevane_host_tools
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${mirevane_host_dir}
  CMAKE_ARGS -DMIREVANE_BUILD_TESTS=OFF -DMIREVANE_UNIT_TESTS_ONLY=ON
             -DMIREVANE_SERVICE_ORIGIN=${MIREVANE_SERVICE_ORIGIN}
  BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target mirevane_bundle_gen mirevane_icon_gen
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${mirevane_host_dir}/tools/mirevane_bundle_gen ${mirevane_host_dir}/icons/mirevane_icon_gen
  USES_TERMINAL_BUILD ON)

foreach(tool bundle_gen:tools icon_gen:icons)
  string(REPLACE ":" ";" parts ${tool})
  list(GET parts 0 name)
  list(GET parts 1 dir)
  add_executable(mirevane_${name} IMPORTED GLOBAL)
  set_target_properties(mirevane_${name} PROPERTIES
    IMPORTED_LOCATION ${mirevane_host_dir}/${dir}/mirevane_${name}
    CROSSCOMPILING_EMULATOR "")
  add_dependencies(mirevane_${name} mirevane_host_tools)
endforeach()

# ---- Brotli decoder ----------------------------------------------------------
set(mirevane_brotli_dir ${mirevane_deps_dir}/brotli)
if(NOT EXISTS ${mirevane_brotli_dir}/c/include/brotli/decode.h)
  execute_process(
    COMMAND ${mirevane_deps_scripts}/fetch-brotli-source.sh ${mirevane_deps_dir}
    RESULT_VARIABLE fetched ERROR_VARIABLE fetch_log OUTPUT_QUIET)
  if(NOT fetched EQUAL 0)
    message(FATAL_ERROR "Debian's brotli source package could not be fetched:\n${fetch_log}")
  endif()
endif()
file(GLOB mirevane_brotli_sources ${mirevane_brotli_dir}/c/common/*.c ${mirevane_brotli_dir}/c/dec/*.c)
add_library(mirevane_brotlidec STATIC ${mirevane_brotli_sources})
target_include_directories(mirevane_brotlidec SYSTEM PUBLIC ${mirevane_brotli_dir}/c/include)
set_target_properties(mirevane_brotlidec PROPERTIES C_STANDARD 99)
add_library(PkgConfig::BROTLI INTERFACE IMPORTED GLOBAL)
target_link_libraries(PkgConfig::BROTLI INTERFACE mirevane_brotlidec)

# ---- header-only and header-borrowed libraries ---------------------------------
# Copied rather than pointed at: /usr/include as a search path would let the
# build machine's C library headers shadow mingw's.
function(mirevane_borrow_headers dir dest)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: install the build machine's -dev package")
  endif()
  file(COPY /usr/include/${dir} DESTINATION ${dest})
endfunction()

mirevane_borrow_headers(nlohmann ${mirevane_deps_dir}/json-include)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${mirevane_deps_dir}/json-include)

mirevane_borrow_headers(unicode ${mirevane_deps_dir}/icu-include)
add_library(mirevane_icu_runtime STATIC ${PROJECT_SOURCE_DIR}/src/shell/win32/icu_runtime.cpp)
target_include_directories(mirevane_icu_runtime SYSTEM PUBLIC ${mirevane_deps_dir}/icu-include)
# Windows' ICU exports its C API without ICU's version suffixes.
target_compile_definitions(mirevane_icu_runtime PUBLIC U_DISABLE_RENAMING=1 U_SHOW_CPLUSPLUS_API=0)
target_link_libraries(mirevane_icu_runtime PRIVATE mirevane_warnings)
add_library(PkgConfig::ICU INTERFACE IMPORTED GLOBAL)
target_link_libraries(PkgConfig::ICU INTERFACE mirevane_icu_runtime)

# ---- WebView2 SDK ---------------------------------------------------------------
execute_process(
  COMMAND ${PROJECT_SOURCE_DIR}/tools/webview2/restore.sh ${CMAKE_BINARY_DIR}/webview2
  RESULT_VARIABLE restored OUTPUT_VARIABLE mirevane_webview2_dir ERROR_VARIABLE restore_log
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT restored EQUAL 0)
  message(FATAL_ERROR "The WebView2 SDK could not be restored:\n${restore_log}")
endif()
set(MIREVANE_WEBVIEW2_LOADER_DLL ${mirevane_webview2_dir}/build/native/x64/WebView2Loader.dll
    CACHE INTERNAL "The x64 WebView2 loader shipped beside the program")
set(MIREVANE_WEBVIEW2_HEADER ${mirevane_webview2_dir}/build/native/include/WebView2.h
    CACHE INTERNAL "The WebView2 SDK's header")
set(webview2_generated ${CMAKE_BINARY_DIR}/webview2/include)
# WebView2.h includes "EventToken.h"; mingw-w64 spells it in lower case.
file(WRITE ${webview2_generated}/EventToken.h.tmp "#pragma once\n#include <eventtoken.h>\n")
file(COPY_FILE ${webview2_generated}/EventToken.h.tmp ${webview2_generated}/EventToken.h ONLY_IF_DIFFERENT)
execute_process(COMMAND ${CMAKE_COMMAND} -DINPUT=${mirevane_webview2_dir}/build/native/include/WebView2.h
                        -DOUTPUT=${webview2_generated}/webview2_uuids.hpp
                        -P ${mirevane_deps_scripts}/webview2_uuids.cmake
                COMMAND_ERROR_IS_FATAL ANY)
add_library(mirevane_webview2 INTERFACE)
target_include_directories(mirevane_webview2 SYSTEM INTERFACE
  ${mirevane_webview2_dir}/build/native/include ${webview2_generated})

# ---- the application icon, decoded by the host generator ----------------------------
set(MIREVANE_ICON_PNG ${PROJECT_SOURCE_DIR}/icons/256x256.png CACHE INTERNAL
    "The 256 x 256 application icon")
set(mirevane_icon_source ${CMAKE_BINARY_DIR}/icons/generated/application_icon.cpp)
add_custom_command(
  OUTPUT ${mirevane_icon_source}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/generated
  COMMAND mirevane_icon_gen ${MIREVANE_ICON_PNG} ${mirevane_icon_source}
  DEPENDS mirevane_icon_gen ${MIREVANE_ICON_PNG}
  COMMENT "Decoding the application icon"
  VERBATIM)
add_library(mirevane_icon_data STATIC ${mirevane_icon_source})
target_include_directories(mirevane_icon_data PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(mirevane_icon_data PRIVATE mirevane_warnings)
include(${PROJECT_SOURCE_DIR}/packaging/windows/windows_executable.cmake)
