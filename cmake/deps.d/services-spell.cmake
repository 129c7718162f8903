# Spell checking: libhunspell, and the Debian hunspell dictionaries laid out
# beside the programs as dictionaries/<code>/index.aff and index.dic.
pkg_check_modules(HUNSPELL REQUIRED IMPORTED_TARGET hunspell)
zuvo_link_static_archive(PkgConfig::HUNSPELL)

set(ZUVO_HUNSPELL_DIR /usr/share/hunspell)
set(ZUVO_DICTIONARIES "en-US=en_US" "en-GB=en_GB" "de-DE=de_DE")
foreach(pair ${ZUVO_DICTIONARIES})
  string(REPLACE "=" ";" parts ${pair})
  list(GET parts 0 code)
  list(GET parts 1 name)
  if(EXISTS ${ZUVO_HUNSPELL_DIR}/${name}.aff AND EXISTS ${ZUVO_HUNSPELL_DIR}/${name}.dic)
    set(dest ${CMAKE_BINARY_DIR}/bin/dictionaries/${code})
    file(MAKE_DIRECTORY ${dest})
    file(CREATE_LINK ${ZUVO_HUNSPELL_DIR}/${name}.aff ${dest}/index.aff SYMBOLIC)
    file(CREATE_LINK ${ZUVO_HUNSPELL_DIR}/${name}.dic ${dest}/index.dic SYMBOLIC)
  else()
    message(WARNING "hunspell dictionary ${name} not found: spell language ${code} is not shipped")
  endif()
endforeach()

# zuvo_desktop_lib is defined after this file is read; link once the top level is done.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
  CALL target_link_libraries zuvo_desktop_lib PUBLIC PkgConfig::HUNSPELL)
