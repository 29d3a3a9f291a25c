# The statistics dispatcher's query parsers and the pages built from them.
if(TARGET veltroy_stats)
  veltroy_fuzz_target(stats_query ${CMAKE_CURRENT_LIST_DIR}/fuzz_stats_query.cpp veltroy_stats)
endif()
