# libFuzzer target of the reader's decoding for display: whatever a message
# holds, the text for the screen is UTF-8 without control characters.
add_executable(reader_fuzz ${CMAKE_CURRENT_LIST_DIR}/reader_fuzz.cpp)
target_link_options(reader_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(reader_fuzz PRIVATE ws_reader)
