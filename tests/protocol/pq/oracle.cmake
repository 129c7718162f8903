# Differential run against @noble/post-quantum (test-only npm oracle in
# tests/oracles/pq, installed by scripts/test-oracles-setup).
find_program(ZUVO_NODE node)
set(pq_oracle ${CMAKE_SOURCE_DIR}/tests/oracles/pq)
if(ZUVO_NODE AND EXISTS ${pq_oracle}/node_modules/@noble/post-quantum)
  add_test(NAME pq.noble_differential
           COMMAND ${ZUVO_NODE} ${pq_oracle}/differential.mjs $<TARGET_FILE:protocol_tests> 12)
else()
  add_test(NAME pq.noble_differential
           COMMAND sh -c "echo 'pq differential skipped: node or tests/oracles/pq/node_modules missing'; exit 77")
  set_tests_properties(pq.noble_differential PROPERTIES SKIP_RETURN_CODE 77)
endif()
set_tests_properties(pq.noble_differential PROPERTIES LABELS "protocol;pq;oracle" TIMEOUT 120)
