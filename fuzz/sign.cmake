# The signature block of a list reply: parser and verifier on any bytes.
veltroy_fuzz_target(signature_block ${CMAKE_CURRENT_LIST_DIR}/fuzz_signature_block.cpp veltroy_sign)
# Release-key certificates: parser, the search among extra records, root counting.
veltroy_fuzz_target(certificate ${CMAKE_CURRENT_LIST_DIR}/fuzz_certificate.cpp veltroy_sign)
