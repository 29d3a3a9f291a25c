# The server's input path: opening frame, frames, messages and request
# bodies through the protocol session, without sockets.
if(TARGET veltroy_server_core)
  veltroy_fuzz_target(server_input ${CMAKE_CURRENT_LIST_DIR}/fuzz_server_input.cpp veltroy_server_core)
endif()

# The pack a server serves: header, index and checksums.
if(TARGET veltroy_server_core)
  veltroy_fuzz_target(pack_reader ${CMAKE_CURRENT_LIST_DIR}/fuzz_pack_reader.cpp veltroy_server_core)
endif()

# The PROXY protocol header before a connection's first frame (--proxy-protocol).
if(TARGET veltroy_server_core)
  veltroy_fuzz_target(proxy_header ${CMAKE_CURRENT_LIST_DIR}/fuzz_proxy_header.cpp veltroy_server_core)
endif()
