# The dispatcher's load generator: keep-alive clients sending step reports;
# bench/run-stats compares the dispatcher with nginx answering 204.
if(TARGET veltroy-stats)
  find_package(CLI11 REQUIRED)
  find_package(SQLite3 REQUIRED)
  find_package(PostgreSQL REQUIRED)
  add_executable(veltroy-statsload ${CMAKE_CURRENT_LIST_DIR}/statsload/statsload.cpp)
  target_link_libraries(veltroy-statsload PRIVATE CLI11::CLI11 SQLite::SQLite3 PostgreSQL::PostgreSQL
                                                  Threads::Threads veltroy_warnings)
  if(VELTROY_TESTS)
    # A small run keeps the load generator and the dispatcher's group commit
    # working: 16 clients, 2000 reports into SQLite beside 50 idle
    # connections, every answer checked against the file.
    add_test(NAME statsload_small
             COMMAND ${CMAKE_CURRENT_LIST_DIR}/statsload/small_run $<TARGET_FILE:veltroy-stats>
                     $<TARGET_FILE:veltroy-statsload> ${CMAKE_CURRENT_BINARY_DIR}/statsload-small)
    set_tests_properties(statsload_small PROPERTIES TIMEOUT 120)
  endif()
endif()
