# libFuzzer target of the delivery agent's parsers: the command-line
# options, recipient routing, the envelope of a spool entry and the mailbox
# boundary scan.
add_executable(agent_fuzz ${CMAKE_CURRENT_LIST_DIR}/agent_fuzz.cpp)
target_link_options(agent_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(agent_fuzz PRIVATE ws_agent)
