# Receive throughput of the client socket (frame reader and message layer)
# beside a plain poll-then-recv loop over the same frames, in one run.
add_executable(bench_net ${CMAKE_CURRENT_LIST_DIR}/bench_net.cpp)
target_link_libraries(bench_net PRIVATE veltroy_net veltroy_config_default Threads::Threads veltroy_warnings)
