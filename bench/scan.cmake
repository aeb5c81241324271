# Scans a generated tree of 100,000 files in 1,000 folders and prints the time beside find's.
bc_executable(scan_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scan_bench.cpp
  DEPS bc_sync)
