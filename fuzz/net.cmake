# The client socket fed arbitrary bytes from its peer.
veltroy_fuzz_target(client_socket ${CMAKE_CURRENT_LIST_DIR}/fuzz_client_socket.cpp veltroy_net veltroy_config_default)
# The opening of a tunnel through a proxy fed an arbitrary answer.
veltroy_fuzz_target(proxy_handshake ${CMAKE_CURRENT_LIST_DIR}/fuzz_proxy_handshake.cpp veltroy_net veltroy_config_default)
