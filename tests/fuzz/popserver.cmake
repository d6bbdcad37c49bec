# libFuzzer target of the POP3 session's line handler. The session, the
# mailbox engine and the skeleton are compiled into it with the fuzzer's
# coverage; the shared foundation and the file formats are linked as they are.
add_executable(popserver_fuzz ${CMAKE_CURRENT_LIST_DIR}/popserver_fuzz.cpp
               ${CMAKE_SOURCE_DIR}/popserver/pop3_session.cpp ${CMAKE_SOURCE_DIR}/popserver/pop3_mailbox.cpp
               ${CMAKE_SOURCE_DIR}/server/skeleton.cpp)
target_compile_options(popserver_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(popserver_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(popserver_fuzz PRIVATE ws_formats ws_common)
