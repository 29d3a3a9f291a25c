# 50 simulated installs of a small product against a fresh server; fails
# when any install fails or the server does not stop cleanly.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${LOADGEN} --make-release ${WORK}/release --mib 2 --files 8 RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "making the release failed")
endif()
execute_process(COMMAND ${LOADGEN} --server ${SERVER} --release-dir ${WORK}/release --installs 50 --threads 2
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${WORK})
message("${out}${err}")
if(NOT rc EQUAL 0 OR NOT out MATCHES "failures=0 ")
  message(FATAL_ERROR "load generator run failed")
endif()
