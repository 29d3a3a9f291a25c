# 50 simulated installs of a small product against a fresh server, from the
# tree and from a pack of it; fails when any install fails or the server
# does not stop cleanly.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
execute_process(COMMAND ${LOADGEN} --make-release ${WORK}/release --mib 2 --files 8 RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "making the release failed")
endif()
execute_process(COMMAND ${SERVER} pack --group 13 --product 5356 --files ${WORK}/release --out ${WORK}/release.pack
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "packing the release failed: ${err}")
endif()
foreach(source "--release-dir;${WORK}/release" "--pack;${WORK}/release.pack")
  execute_process(COMMAND ${LOADGEN} --server ${SERVER} ${source} --installs 50 --threads 2
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${out}${err}")
  if(NOT rc EQUAL 0 OR NOT out MATCHES "failures=0 ")
    file(REMOVE_RECURSE ${WORK})
    message(FATAL_ERROR "load generator run failed (${source})")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
