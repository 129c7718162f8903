# A note's history after 1,000 incremental updates, loaded by the npm
# reference (tests/oracles/crdt); whether it can run is decided when the
# test runs.
add_test(NAME perf.nc05_history_automerge
         COMMAND sh ${CMAKE_SOURCE_DIR}/tests/oracles/run ${CMAKE_SOURCE_DIR}/tests/oracles/crdt @automerge/automerge
                 nc05_history.mjs $<TARGET_FILE:core_tests>)
set_tests_properties(perf.nc05_history_automerge PROPERTIES LABELS "core;perf;interop;oracle" TIMEOUT 300
                     SKIP_RETURN_CODE 77)
