# libFuzzer target of the SMTP session's line handling: the session, the
# skeleton and the spool writer.
add_executable(listener_fuzz ${CMAKE_CURRENT_LIST_DIR}/listener_fuzz.cpp)
target_link_options(listener_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(listener_fuzz PRIVATE ws_listener)
