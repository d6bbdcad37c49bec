# libFuzzer target of the delivery agent's parsers: the command-line
# options, recipient routing, the envelope of a spool entry and the mailbox
# boundary scan. The agent and the mailbox module are compiled into it with
# the fuzzer's coverage; the shared foundation is linked as it is.
file(GLOB agent_fuzz_src ${CMAKE_SOURCE_DIR}/agent/*.cpp)
list(REMOVE_ITEM agent_fuzz_src ${CMAKE_SOURCE_DIR}/agent/main.cpp)
add_executable(agent_fuzz ${CMAKE_CURRENT_LIST_DIR}/agent_fuzz.cpp ${agent_fuzz_src}
               ${CMAKE_SOURCE_DIR}/formats/mailbox.cpp ${CMAKE_SOURCE_DIR}/formats/spool.cpp)
target_compile_options(agent_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(agent_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(agent_fuzz PRIVATE ws_common)
