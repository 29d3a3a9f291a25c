# The load generator: simulated installs (the installer's client socket on
# poll loops) against veltroy-server; bench/run-loadgen compares with nginx.
if(TARGET veltroy_sim_install)
  add_executable(veltroy-loadgen ${CMAKE_CURRENT_LIST_DIR}/loadgen/loadgen.cpp)
  target_link_libraries(veltroy-loadgen PRIVATE veltroy_sim_install veltroy_config_default Threads::Threads
                                                veltroy_warnings)
  if(VELTROY_TESTS)
    # A small run keeps the load generator and the server's concurrency
    # working: 50 installs of a 2 MiB product, all at once.
    add_test(NAME loadgen_small
             COMMAND ${CMAKE_COMMAND} -DLOADGEN=$<TARGET_FILE:veltroy-loadgen> -DSERVER=$<TARGET_FILE:veltroy-server>
                     -DWORK=${CMAKE_CURRENT_BINARY_DIR}/loadgen-small -P ${CMAKE_CURRENT_LIST_DIR}/loadgen/small_run.cmake)
    set_tests_properties(loadgen_small PROPERTIES TIMEOUT 300)
  endif()
endif()
