# The install flow's reply handling: OnSocketMessage of the dialog fed list,
# file and error replies, with the finishing sequence writing into a
# temporary install directory.
veltroy_fuzz_target(socket_message ${CMAKE_CURRENT_LIST_DIR}/fuzz_socket_message.cpp veltroy_app veltroy_ui
                    veltroy_net veltroy_install veltroy_config_default)
# It sets the dialog up halfway through the tests' accessor.
foreach(_t fuzz_socket_message replay_socket_message)
  if(TARGET ${_t})
    target_include_directories(${_t} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  endif()
endforeach()
# The reception alone: reply bodies, frame notices, requests and ticks.
veltroy_fuzz_target(reception ${CMAKE_CURRENT_LIST_DIR}/fuzz_reception.cpp veltroy_install)
# The streaming decoders of messages and file data, against the whole ones.
veltroy_fuzz_target(reply_stream ${CMAKE_CURRENT_LIST_DIR}/fuzz_reply_stream.cpp veltroy_install veltroy_proto)
