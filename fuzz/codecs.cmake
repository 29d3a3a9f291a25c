# Decoders of payloads that come from the network.
veltroy_fuzz_target(gzip ${CMAKE_CURRENT_LIST_DIR}/fuzz_gzip.cpp veltroy_msg)
veltroy_fuzz_target(lzo ${CMAKE_CURRENT_LIST_DIR}/fuzz_lzo.cpp veltroy_msg PkgConfig::LZO2)
