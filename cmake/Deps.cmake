# Third-party dependencies for both builds, behind bc_* interface targets.

set(BC_DEPS_DIR "${PROJECT_SOURCE_DIR}/build/_deps" CACHE PATH "Fetched sources (SQLite amalgamation)")

find_package(Threads REQUIRED)

if(WIN32)
  # Header-only libraries from the host's Debian packages, exposed through a folder of links so
  # that no Linux system header is on the cross compiler's path.
  set(BC_SYSINC "${CMAKE_BINARY_DIR}/_sysinc")
  file(MAKE_DIRECTORY ${BC_SYSINC})
  foreach(lib boost fmt stb)
    if(NOT EXISTS ${BC_SYSINC}/${lib} AND EXISTS /usr/include/${lib})
      file(CREATE_LINK /usr/include/${lib} ${BC_SYSINC}/${lib} SYMBOLIC)
    endif()
  endforeach()

  if(NOT EXISTS ${BC_DEPS_DIR}/sqlite3/sqlite3.c)
    message(FATAL_ERROR "SQLite amalgamation missing in ${BC_DEPS_DIR}/sqlite3: run scripts/setup")
  endif()
  add_library(bc_sqlite3 STATIC ${BC_DEPS_DIR}/sqlite3/sqlite3.c)
  target_include_directories(bc_sqlite3 SYSTEM PUBLIC ${BC_DEPS_DIR}/sqlite3)
  target_compile_definitions(bc_sqlite3 PUBLIC SQLITE_THREADSAFE=1 SQLITE_DEFAULT_FOREIGN_KEYS=0
                             SQLITE_OMIT_LOAD_EXTENSION=1)

  add_library(bc_json STATIC ${PROJECT_SOURCE_DIR}/cmake/boost_json_src.cpp)
  target_include_directories(bc_json SYSTEM PUBLIC ${BC_SYSINC})
  target_compile_definitions(bc_json PUBLIC BOOST_JSON_NO_LIB BOOST_CONTAINER_NO_LIB BOOST_ALL_NO_LIB)

  add_library(bc_fmt INTERFACE)
  target_include_directories(bc_fmt SYSTEM INTERFACE ${BC_SYSINC})
  target_compile_definitions(bc_fmt INTERFACE FMT_HEADER_ONLY)

  add_library(bc_stb INTERFACE)
  target_include_directories(bc_stb SYSTEM INTERFACE ${BC_SYSINC}/stb)

  # GoogleTest compiled from the sources Debian's googletest package installs.
  set(GT /usr/src/googletest)
  add_library(bc_gtest STATIC ${GT}/googletest/src/gtest-all.cc ${GT}/googlemock/src/gmock-all.cc)
  target_include_directories(bc_gtest SYSTEM PUBLIC ${GT}/googletest/include ${GT}/googlemock/include
                             PRIVATE ${GT}/googletest ${GT}/googlemock)
  target_link_libraries(bc_gtest PUBLIC Threads::Threads)
  add_library(bc_gtest_main STATIC ${GT}/googletest/src/gtest_main.cc)
  target_link_libraries(bc_gtest_main PUBLIC bc_gtest)
  target_link_options(bc_gtest_main PUBLIC -static)
else()
  find_package(SQLite3 REQUIRED)
  add_library(bc_sqlite3 INTERFACE)
  target_link_libraries(bc_sqlite3 INTERFACE SQLite::SQLite3)

  find_package(Boost 1.81 REQUIRED COMPONENTS json)
  add_library(bc_json INTERFACE)
  target_link_libraries(bc_json INTERFACE Boost::json)

  find_package(fmt REQUIRED)
  add_library(bc_fmt INTERFACE)
  target_link_libraries(bc_fmt INTERFACE fmt::fmt)

  add_library(bc_stb INTERFACE)
  target_include_directories(bc_stb SYSTEM INTERFACE /usr/include/stb)

  find_package(CURL REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(GTest REQUIRED)
  add_library(bc_gtest INTERFACE)
  target_link_libraries(bc_gtest INTERFACE GTest::gtest GTest::gmock)
  add_library(bc_gtest_main INTERFACE)
  target_link_libraries(bc_gtest_main INTERFACE GTest::gtest_main GTest::gmock)

  find_package(benchmark QUIET)

  # cpp-httplib for the fake service and test bridges (test code only).
  add_library(bc_httplib INTERFACE)
  target_link_libraries(bc_httplib INTERFACE cpp-httplib OpenSSL::SSL Threads::Threads)
  target_compile_definitions(bc_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
endif()
