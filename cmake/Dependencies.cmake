find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Boost 1.81 REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)

# Asio, Beast and JSON are compiled once, in qel_boost, instead of in every file that uses them.
add_library(qel_boost STATIC ${CMAKE_SOURCE_DIR}/src/boost_impl.cpp)
target_compile_definitions(qel_boost PUBLIC
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_COROUTINE)
target_link_libraries(qel_boost PUBLIC Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_options(qel_boost PRIVATE -w)
