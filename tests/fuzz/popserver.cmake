# libFuzzer target of the POP3 session's line handler: the session, the
# mailbox engine and the skeleton.
add_executable(popserver_fuzz ${CMAKE_CURRENT_LIST_DIR}/popserver_fuzz.cpp)
target_link_options(popserver_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(popserver_fuzz PRIVATE ws_popserver)
