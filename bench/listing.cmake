# Parses and maps 1,000,000 listing entries (100 pages of 10,000) through the lister; prints
# entries per second and peak memory.
bc_executable(listing_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/listing_bench.cpp
  DEPS bc_sync)
