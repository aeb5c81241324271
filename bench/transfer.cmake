# Loopback download and upload throughput against curl (host only; run from a host-release build).
if(TARGET bc_download AND TARGET bc_upload AND TARGET bc_fakeservice)
  bc_executable(transfer_bench
    SOURCES transfer_bench.cpp
    DEPS bc_download bc_upload bc_fakeservice)
endif()
