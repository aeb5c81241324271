# Tests of the service-facing half of the sync package.
bc_test(sync_remote_reader_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/path_test.cpp ${CMAKE_CURRENT_LIST_DIR}/reply_reader_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/pages_test.cpp
  DEPS bc_sync)
bc_test(sync_lister_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_lister_test.cpp
  DEPS bc_sync)
bc_test(sync_file_ops_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_file_ops_test.cpp
  DEPS bc_sync)
bc_test(sync_remote_service_test FAKE_SERVICE
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_service_test.cpp
  DEPS bc_sync bc_fakeservice_harness)
