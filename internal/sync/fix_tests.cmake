# Where the engine's uploads land on the service, through the real uploaders (in-process fake
# service, host only).
bc_test(sync_upload_path_test HOST_ONLY
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upload_path_test.cpp
  DEPS bc_sync bc_config bc_upload bc_fakeservice_harness)
