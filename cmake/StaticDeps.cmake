# Release builds link every library but the C library into the executable, so that it runs
# on any x86-64 Linux with glibc. libcurl stays outside: it is opened at run time.
#
# - the C++ runtime and libgcc: -static-libstdc++ -static-libgcc (set on the executable);
# - fmt: header-only;
# - simdjson: Debian has no static library, so its amalgamated source is compiled here, from
#   WENDRY_SIMDJSON_SOURCE_DIR (scripts/install-deps.sh --release fetches it into
#   ${WENDRY_DEPS_CACHE}/simdjson-<version>);
# - libarchive and libsodium: Debian's static libraries. libarchive's tar reader with the
#   gzip filter needs only zlib of its private dependencies; other filters and formats
#   (or writing to disk, which needs libacl) would need theirs added here.

set(WENDRY_FMT fmt::fmt-header-only)

if(NOT WENDRY_SIMDJSON_SOURCE_DIR)
  set(WENDRY_SIMDJSON_SOURCE_DIR "${WENDRY_DEPS_CACHE}/simdjson-${simdjson_VERSION}")
endif()
set(simdjson_source "${WENDRY_SIMDJSON_SOURCE_DIR}/singleheader/simdjson.cpp")
if(NOT EXISTS "${simdjson_source}")
  message(FATAL_ERROR "WENDRY_STATIC_DEPS needs the source of simdjson ${simdjson_VERSION}, "
    "not found at ${simdjson_source}: run scripts/install-deps.sh --release, or set "
    "WENDRY_SIMDJSON_SOURCE_DIR")
endif()
add_library(wendry_simdjson STATIC "${simdjson_source}")
target_include_directories(wendry_simdjson SYSTEM PUBLIC "${WENDRY_SIMDJSON_SOURCE_DIR}/singleheader")
target_compile_definitions(wendry_simdjson PUBLIC SIMDJSON_THREADS_ENABLED=1)
target_link_libraries(wendry_simdjson PUBLIC Threads::Threads)
set(WENDRY_SIMDJSON wendry_simdjson)

function(wendry_static_library var name)
  find_library(${var} NAMES lib${name}.a NO_CACHE)
  if(NOT ${var})
    message(FATAL_ERROR "WENDRY_STATIC_DEPS: lib${name}.a not found")
  endif()
  set(${var} "${${var}}" PARENT_SCOPE)
endfunction()
wendry_static_library(archive_a archive)
wendry_static_library(z_a z)
wendry_static_library(sodium_a sodium)

add_library(wendry_libarchive INTERFACE)
target_include_directories(wendry_libarchive SYSTEM INTERFACE ${LIBARCHIVE_INCLUDE_DIRS})
target_link_libraries(wendry_libarchive INTERFACE "${archive_a}" "${z_a}")
set(WENDRY_LIBARCHIVE wendry_libarchive)

add_library(wendry_sodium INTERFACE)
target_include_directories(wendry_sodium SYSTEM INTERFACE ${SODIUM_INCLUDE_DIRS})
target_link_libraries(wendry_sodium INTERFACE "${sodium_a}")
set(WENDRY_SODIUM wendry_sodium)
