// Where tests and benchmarks find the source tree, its fixtures and the built
// programs. The paths are compiled into one generated file of the build
// folder rather than passed as definitions to every source, so a test source
// compiles to the same object in every checkout and build folder and the
// compiler cache can serve it.
#pragma once

namespace zuvo::test_paths {
const char* source_dir();
const char* fixtures_dir();
const char* bin_dir();
}  // namespace zuvo::test_paths

#define ZUVO_SOURCE_DIR (::zuvo::test_paths::source_dir())
#define ZUVO_FIXTURES_DIR (::zuvo::test_paths::fixtures_dir())
#define ZUVO_BIN_DIR (::zuvo::test_paths::bin_dir())
