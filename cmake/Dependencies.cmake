# Every third-party dependency as an imported target. scripts/install-deps.sh installs them all.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-unix-2.0 gio-2.0 glib-2.0 gobject-2.0)
pkg_check_modules(URING REQUIRED IMPORTED_TARGET liburing)
pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)
pkg_check_modules(GLES REQUIRED IMPORTED_TARGET glesv2)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)

find_package(TBB REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 REQUIRED)

# fast_float is header-only.
find_path(FAST_FLOAT_INCLUDE_DIR fast_float/fast_float.h REQUIRED)
add_library(velkor_fast_float INTERFACE)
target_include_directories(velkor_fast_float SYSTEM INTERFACE ${FAST_FLOAT_INCLUDE_DIR})

# DuckDB: the official shared library and its header, fetched by scripts/install-deps.sh.
set(VELKOR_DUCKDB_DIR "$ENV{HOME}/.cache/velkor/duckdb-1.4.4" CACHE PATH "DuckDB library and header")
if(DEFINED ENV{VELKOR_CACHE_DIR})
  set(VELKOR_DUCKDB_DIR "$ENV{VELKOR_CACHE_DIR}/duckdb-1.4.4" CACHE PATH "" FORCE)
endif()
find_library(DUCKDB_LIBRARY duckdb PATHS ${VELKOR_DUCKDB_DIR}/lib NO_DEFAULT_PATH REQUIRED)
add_library(velkor_duckdb SHARED IMPORTED GLOBAL)
set_target_properties(velkor_duckdb PROPERTIES
  IMPORTED_LOCATION ${DUCKDB_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${VELKOR_DUCKDB_DIR}/include)

if(VELKOR_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VELKOR_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
