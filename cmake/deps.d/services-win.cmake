# Updater: libcurl (HTTPS with the system's certificate verification). The
# release host is a setting of the build. The program compiles against
# curl's header and opens the library itself when the updater first needs it
# (desktop/services/curl_library.cc), so it is not linked.
find_package(CURL REQUIRED)
set(ZUVO_RELEASE_BASE_URL "https://releases.zuvo.invalid/releases/" CACHE STRING
    "HTTPS address of the release host's manifests, ending in /releases/")

# zuvo_desktop_lib is defined after this file is read; link once the top level is done.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
  CALL target_include_directories zuvo_desktop_lib PRIVATE
  "$<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>")
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
  CALL target_link_libraries zuvo_desktop_lib PUBLIC ${CMAKE_DL_LIBS})
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
  CALL target_compile_definitions zuvo_desktop_lib PRIVATE
  "ZUVO_RELEASE_BASE_URL=\"${ZUVO_RELEASE_BASE_URL}\"")

# The updater tests run their own HTTPS server on OpenSSL.
function(zuvo_services_win_test_deps)
  if(TARGET desktop_tests)
    target_link_libraries(desktop_tests PRIVATE OpenSSL::SSL)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL zuvo_services_win_test_deps)
