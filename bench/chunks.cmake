# The chunk sizes measured on two releases (bench/run-chunks).
add_executable(bench_chunk_reuse ${CMAKE_CURRENT_LIST_DIR}/chunk_reuse.cpp)
target_link_libraries(bench_chunk_reuse PRIVATE veltroy_msg veltroy_warnings)
