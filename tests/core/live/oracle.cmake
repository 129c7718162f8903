# The line diff's generated cases applied with JavaScript string slicing.
add_test(NAME live.splices_node
         COMMAND sh ${CMAKE_SOURCE_DIR}/tests/oracles/run ${CMAKE_SOURCE_DIR}/tests/oracles/crdt @automerge/automerge
                 splices.mjs $<TARGET_FILE:core_tests>)
set_tests_properties(live.splices_node PROPERTIES LABELS "core;live;interop;oracle" TIMEOUT 120 SKIP_RETURN_CODE 77)
# A flushed live document read by the npm reference.
add_test(NAME live.record_automerge
         COMMAND sh ${CMAKE_SOURCE_DIR}/tests/oracles/run ${CMAKE_SOURCE_DIR}/tests/oracles/crdt @automerge/automerge
                 live_record.mjs $<TARGET_FILE:core_tests>)
set_tests_properties(live.record_automerge PROPERTIES LABELS "core;live;interop;oracle" TIMEOUT 120 SKIP_RETURN_CODE 77)
