# The protocol core's decoders, without sockets: the frame decoder, and the
# reassembly with the envelope decoder.
veltroy_fuzz_target(frame_decoder ${CMAKE_CURRENT_LIST_DIR}/fuzz_frame_decoder.cpp veltroy_proto)
veltroy_fuzz_target(envelope ${CMAKE_CURRENT_LIST_DIR}/fuzz_envelope.cpp veltroy_proto)
# The installer's protocol session, driven with no socket.
veltroy_fuzz_target(client_session ${CMAKE_CURRENT_LIST_DIR}/fuzz_client_session.cpp veltroy_proto)
