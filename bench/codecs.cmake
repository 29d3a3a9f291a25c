# Throughput of the payload codecs against their peers, measured in one run:
# OpenSSL's MD5, libgcrypt's IDEA in CBC mode and a one-call raw inflate.
# The peers are linked into this benchmark only.
if(benchmark_FOUND)
  find_package(OpenSSL COMPONENTS Crypto)
  pkg_check_modules(GCRYPT IMPORTED_TARGET libgcrypt)
  if(OpenSSL_FOUND AND GCRYPT_FOUND)
    add_executable(bench_codecs ${CMAKE_CURRENT_LIST_DIR}/bench_codecs.cpp)
    target_link_libraries(bench_codecs PRIVATE veltroy_msg benchmark::benchmark OpenSSL::Crypto PkgConfig::GCRYPT PkgConfig::LZO2
                                               veltroy_warnings)
  else()
    message(STATUS "bench_codecs skipped: needs libcrypto and libgcrypt")
  endif()
endif()
