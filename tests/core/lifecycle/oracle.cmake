# Differential run of the BIP-39 codec against @scure/bip39 (test-only npm
# oracle in tests/oracles/bip39, installed by scripts/test-oracles-setup);
# whether it can run is decided when the test runs.
add_test(NAME bip39.scure_differential
         COMMAND sh ${CMAKE_SOURCE_DIR}/tests/oracles/run ${CMAKE_SOURCE_DIR}/tests/oracles/bip39 @scure/bip39
                 differential.mjs $<TARGET_FILE:core_tests> 40)
set_tests_properties(bip39.scure_differential PROPERTIES LABELS "core;lifecycle;oracle" TIMEOUT 120
                     SKIP_RETURN_CODE 77)
