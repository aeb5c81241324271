# Three whole sync runs (first upload, no change, 1% changed) over a generated tree of 100,000
# files against the in-process fake service; prints each run's time beside find's and the peak
# resident memory.
bc_executable(sync_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_bench.cpp
  DEPS bc_sync bc_state bc_fakeservice bc_fakeservice_harness)
