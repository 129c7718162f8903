# Writes the built-in trust anchors as a C++ source: the public web PKI
# roots of the Mozilla CA program as Debian's ca-certificates ships them,
# one file a root in DIR, read in name order. The host's merged bundle is
# not used, so a CA added on the build machine is trusted by no program
# built there.
# Usage: cmake -DDIR=<folder of .crt files> -DOUT=<file.cc> -P trust_anchors.cmake
file(GLOB files "${DIR}/*.crt")
list(SORT files)
set(body "")
set(count 0)
foreach(f ${files})
  file(READ ${f} pem)
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${pem}")
  foreach(c ${certs})
    string(APPEND body "${c}\n")
    math(EXPR count "${count} + 1")
  endforeach()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no trust anchors in ${DIR}")
endif()
file(WRITE ${OUT}.tmp
  "// Generated from ${DIR}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace zuvo::net {\n"
  "extern const char kBuiltinTrustAnchorsPem[];\n"
  "extern const std::size_t kBuiltinTrustAnchorCount;\n"
  "const char kBuiltinTrustAnchorsPem[] = R\"zuvoanchors(${body})zuvoanchors\";\n"
  "const std::size_t kBuiltinTrustAnchorCount = ${count};\n"
  "}  // namespace zuvo::net\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
