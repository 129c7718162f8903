// zuvo_mcp: the MCP server an AI client starts. JSON-RPC over standard input
// and output until the input ends; no arguments, no files, nothing on
// standard error.
#include "mcp/server.h"

int main() { return zuvo::mcp::serve_stdio(); }
