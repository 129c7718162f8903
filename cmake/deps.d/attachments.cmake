# Attachments: image decoding and re-encoding (libpng, libjpeg-turbo, libwebp).
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)

add_library(zuvo_attachments_deps INTERFACE)
target_link_libraries(zuvo_attachments_deps INTERFACE PNG::PNG JPEG::JPEG PkgConfig::WEBP)

# zuvo_core is defined after this file is read; link once the top level is done.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
  CALL target_link_libraries zuvo_core PUBLIC zuvo_attachments_deps)
