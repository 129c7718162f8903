// The door's answers: tool results in the MCP shape, and the read budget
// of each connection. The thirteen tools themselves (tools.cc) run over the
// core's notes, search, calendar and attachment bodies within the
// connection's grant, and record refused requests and the grant's last use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zuvo::desktop {

// {"content":[{"text":text,"type":"text"}],"isError":true,"structuredContent":{"reason":reason}}
std::string door_refusal(std::string_view reason, std::string_view text);

// Takes up to `wanted` note reads from the connection's budget (300 per
// 900 s, sliding); answers how many it may make.
uint32_t take_read_budget(std::string_view vault, std::string_view connection, uint32_t wanted,
                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace zuvo::desktop
