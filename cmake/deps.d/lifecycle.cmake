# Vault lifecycle: the Secret Service (libsecret) behind this device's data
# protection of label keys and the device key seed.
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
  CALL target_link_libraries zuvo_desktop_lib PUBLIC PkgConfig::LIBSECRET)
