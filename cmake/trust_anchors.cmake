# Writes the built-in trust anchors (the certificate bundle of Debian's
# ca-certificates, the public web PKI roots) as a C++ source.
# Usage: cmake -DIN=<bundle.pem> -DOUT=<file.cc> -P trust_anchors.cmake
file(READ ${IN} pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${pem}")
list(LENGTH certs count)
set(body "")
foreach(c ${certs})
  string(APPEND body "${c}\n")
endforeach()
file(WRITE ${OUT}.tmp
  "// Generated from ${IN}; do not edit.\n"
  "#include <cstddef>\n"
  "namespace zuvo::net {\n"
  "extern const char kBuiltinTrustAnchorsPem[];\n"
  "extern const std::size_t kBuiltinTrustAnchorCount;\n"
  "const char kBuiltinTrustAnchorsPem[] = R\"zuvoanchors(${body})zuvoanchors\";\n"
  "const std::size_t kBuiltinTrustAnchorCount = ${count};\n"
  "}  // namespace zuvo::net\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
