# Search and calendar: Snowball stemmers, exttextcat language detection,
# howardhinnant-date with the system tz database (USE_OS_TZDB via date::date-tz).
find_package(date REQUIRED CONFIG)
# The archives rather than the shared objects (see zuvo_link_static_archive).
find_library(ZUVO_STEMMER_LIB NAMES libstemmer.a stemmer REQUIRED)
find_path(ZUVO_STEMMER_INCLUDE libstemmer.h REQUIRED)
pkg_check_modules(EXTTEXTCAT REQUIRED IMPORTED_TARGET libexttextcat)
zuvo_link_static_archive(PkgConfig::EXTTEXTCAT)
find_package(SQLite3)

add_library(zuvo_search_deps INTERFACE)
target_include_directories(zuvo_search_deps INTERFACE ${ZUVO_STEMMER_INCLUDE})
target_link_libraries(zuvo_search_deps INTERFACE ${ZUVO_STEMMER_LIB} PkgConfig::EXTTEXTCAT
                      date::date-tz ICU::uc ICU::i18n OpenSSL::Crypto)
target_compile_definitions(zuvo_search_deps INTERFACE
  ZUVO_TEXTCAT_DIR="/usr/share/libexttextcat/")

# zuvo_core is defined after this file is read; link once the top level is done.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
  CALL target_link_libraries zuvo_core PUBLIC zuvo_search_deps)
