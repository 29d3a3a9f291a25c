# scripts/bench-install: an installer whose server is veltroy-server on
# 127.0.0.1:27210, for whole-install timings against curl and nginx.
veltroy_build_config(veltroy_config_bench_install ${CMAKE_CURRENT_LIST_DIR}/install.conf)
veltroy_add_installer(veltroy-setup-bench veltroy_config_bench_install)
