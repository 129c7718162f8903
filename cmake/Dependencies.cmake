# Every third-party library comes from Debian 12 packages (scripts/setup).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)
find_package(nlohmann_json 3 REQUIRED)

# Where Debian ships a library's static archive, the programs link it in
# place of the shared object: each shared object is one more for the loader
# to map and to search at every start, and the window's cold start is
# mostly the loader's work. `target` is an imported target whose link list
# names the shared object by path; the further arguments are what the
# archive itself needs.
function(zuvo_link_static_archive target)
  get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
  set(out)
  foreach(lib IN LISTS libs)
    set(archive "")
    if(lib MATCHES "^(.*)\\.so$")
      set(archive "${CMAKE_MATCH_1}.a")
    endif()
    if(archive AND EXISTS "${archive}")
      list(APPEND out "${archive}")
    else()
      list(APPEND out "${lib}")
    endif()
  endforeach()
  list(APPEND out ${ARGN})
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${out}")
endfunction()

# libsodium stays shared: its archive defines the same Argon2 functions as
# libargon2's (argon2_ctx, blake2b_long, ...), and in one static link one
# library's calls would reach the other's code. The shared libsodium keeps
# its own Argon2 hidden, so libargon2 itself comes from its archive.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
zuvo_link_static_archive(PkgConfig::ARGON2 Threads::Threads)

if(ZUVO_BUILD_TESTS AND NOT ZUVO_FUZZ)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(ZUVO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Asio is header-only and standalone.
add_library(zuvo_asio INTERFACE)
target_compile_definitions(zuvo_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(zuvo_asio INTERFACE Threads::Threads)
# GCC 12 misreads Asio's coroutine frame allocator as a mismatched new/delete;
# the false warning follows Asio to every target that builds coroutines.
target_compile_options(zuvo_asio INTERFACE
  $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)

# Optional dependency files added by later modules.
file(GLOB _zuvo_dep_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/deps.d/*.cmake)
foreach(f ${_zuvo_dep_files})
  include(${f})
endforeach()
