# Differential run of the BIP-39 codec against @scure/bip39 (test-only npm
# oracle in tests/oracles/bip39, installed by scripts/test-oracles-setup).
find_program(ZUVO_NODE node)
set(bip39_oracle ${CMAKE_SOURCE_DIR}/tests/oracles/bip39)
if(ZUVO_NODE AND EXISTS ${bip39_oracle}/node_modules/@scure/bip39)
  add_test(NAME bip39.scure_differential
           COMMAND ${ZUVO_NODE} ${bip39_oracle}/differential.mjs $<TARGET_FILE:core_tests> 40)
else()
  add_test(NAME bip39.scure_differential
           COMMAND sh -c "echo 'bip39 differential skipped: node or tests/oracles/bip39/node_modules missing'; exit 77")
  set_tests_properties(bip39.scure_differential PROPERTIES SKIP_RETURN_CODE 77)
endif()
set_tests_properties(bip39.scure_differential PROPERTIES LABELS "core;lifecycle;oracle" TIMEOUT 120)
