# The external-access views' golden rows, recomputed by an independent
# Python oracle; the C++ side reads the same rows in McpViewsGolden.
find_program(ZUVO_PYTHON3 python3 REQUIRED)
add_test(NAME mcp.views_oracle COMMAND ${ZUVO_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/views_oracle.py)
set_tests_properties(mcp.views_oracle PROPERTIES LABELS "core;mcp" ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")
