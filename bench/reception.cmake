# bench/run-reception: the reception's cost per file at two list sizes.
add_executable(bench_reception ${CMAKE_CURRENT_LIST_DIR}/bench_reception.cpp)
target_link_libraries(bench_reception PRIVATE veltroy_install veltroy_warnings)
