# The signature block of a list reply: parser and verifier on any bytes.
veltroy_fuzz_target(signature_block ${CMAKE_CURRENT_LIST_DIR}/fuzz_signature_block.cpp veltroy_sign)
