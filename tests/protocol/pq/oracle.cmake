# Differential run against @noble/post-quantum (test-only npm oracle in
# tests/oracles/pq, installed by scripts/test-oracles-setup); whether it can
# run is decided when the test runs.
add_test(NAME pq.noble_differential
         COMMAND sh ${CMAKE_SOURCE_DIR}/tests/oracles/run ${CMAKE_SOURCE_DIR}/tests/oracles/pq @noble/post-quantum
                 differential.mjs $<TARGET_FILE:protocol_tests> 12)
set_tests_properties(pq.noble_differential PROPERTIES LABELS "protocol;pq;oracle" TIMEOUT 120
                     SKIP_RETURN_CODE 77)
