# Third-party libraries, gathered in the interface target talo::deps.
#
# Natively they come from Debian's -dev packages. For Windows, header-only libraries are taken
# from /usr/include through a folder of links to just their headers (the folder as a whole
# would bring glibc's headers along), zlib from libz-mingw-w64-dev, and bzip2, liblzma and
# libzstd from the static builds that scripts/setup makes in TALO_WIN_DEPS.

add_library(talo_deps INTERFACE)
add_library(talo::deps ALIAS talo_deps)

# toml++ and Asio are compiled once (common/toml_impl.cpp, common/asio_impl.cpp), and so is fmt
# in the Windows build (common/fmt_impl.cpp); natively fmt is Debian's shared library.
# Asio picks aligned_alloc or operator new by whether a libstdc++ header came before its own,
# which differs between asio_impl.cpp and the other sources: fix the choice for all of them.
target_compile_definitions(talo_deps INTERFACE
  TOML_HEADER_ONLY=0 TOML_EXCEPTIONS=0 TOML_ENABLE_FORMATTERS=0
  ASIO_SEPARATE_COMPILATION ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)

if(TALO_WINDOWS)
  set(TALO_WIN_DEPS "${CMAKE_SOURCE_DIR}/build/deps/mingw" CACHE PATH
      "Prefix of the cross-built codec libraries")
  set(header_links ${CMAKE_BINARY_DIR}/sysinc)
  file(MAKE_DIRECTORY ${header_links})
  foreach(entry asio.hpp asio nlohmann toml++ CLI fmt)
    if(NOT EXISTS ${header_links}/${entry})
      file(CREATE_LINK /usr/include/${entry} ${header_links}/${entry} SYMBOLIC)
    endif()
  endforeach()
  target_include_directories(talo_deps SYSTEM INTERFACE ${header_links}
                             ${TALO_WIN_DEPS}/include)
  foreach(lib zstd lzma bz2)
    if(NOT EXISTS ${TALO_WIN_DEPS}/lib/lib${lib}.a)
      message(FATAL_ERROR "${TALO_WIN_DEPS}/lib/lib${lib}.a is missing: run scripts/setup")
    endif()
    target_link_libraries(talo_deps INTERFACE ${TALO_WIN_DEPS}/lib/lib${lib}.a)
  endforeach()
  target_compile_definitions(talo_deps INTERFACE LZMA_API_STATIC)
  find_library(TALO_ZLIB NAMES libz.a z REQUIRED)
  target_link_libraries(talo_deps INTERFACE ${TALO_ZLIB}
    winhttp bcrypt crypt32 advapi32 ws2_32 mswsock)
else()
  find_package(fmt REQUIRED)
  find_package(ZLIB REQUIRED)
  find_package(BZip2 REQUIRED)
  find_package(LibLZMA REQUIRED)
  # libcrypto: SHA-256 natively (BCrypt in the Windows build).
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  find_package(Threads REQUIRED)
  find_library(TALO_ZSTD zstd REQUIRED)
  target_link_libraries(talo_deps INTERFACE fmt::fmt ZLIB::ZLIB BZip2::BZip2 LibLZMA::LibLZMA
    ${TALO_ZSTD} OpenSSL::Crypto Threads::Threads)
endif()
