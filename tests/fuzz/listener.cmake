# libFuzzer target of the SMTP session's line handling. The session, the
# skeleton and the spool writer are compiled into it with the fuzzer's
# coverage; the shared foundation is linked as it is.
add_executable(listener_fuzz ${CMAKE_CURRENT_LIST_DIR}/listener_fuzz.cpp
               ${CMAKE_SOURCE_DIR}/listener/smtp_session.cpp ${CMAKE_SOURCE_DIR}/listener/relaynets.cpp
               ${CMAKE_SOURCE_DIR}/listener/listener_window.cpp ${CMAKE_SOURCE_DIR}/server/skeleton.cpp
               ${CMAKE_SOURCE_DIR}/formats/spool.cpp)
target_compile_options(listener_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_options(listener_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(listener_fuzz PRIVATE ws_common)
