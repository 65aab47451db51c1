# Every dependency comes from Debian. When one is missing, configuration stops
# and names the package that provides it (scripts/deps installs them all).

function(ordax_require found package what)
    if(NOT ${found})
        message(FATAL_ERROR "${what} not found. Install it with: apt-get install ${package}  (or run scripts/deps)")
    endif()
endfunction()

find_package(Threads REQUIRED)

find_package(SQLite3 QUIET)
ordax_require(SQLite3_FOUND libsqlite3-dev "SQLite 3")

find_package(nlohmann_json 3.10 QUIET)
ordax_require(nlohmann_json_FOUND nlohmann-json3-dev "nlohmann/json")

find_package(fmt QUIET)
ordax_require(fmt_FOUND libfmt-dev "{fmt}")

find_package(CURL QUIET)
ordax_require(CURL_FOUND libcurl4-openssl-dev "libcurl")

find_package(PkgConfig QUIET)
ordax_require(PkgConfig_FOUND pkg-config "pkg-config")
pkg_check_modules(UUID QUIET IMPORTED_TARGET uuid)
ordax_require(UUID_FOUND uuid-dev "libuuid")

# The test fixtures, which the benchmarks share, are written with GoogleTest.
if(ORDAX_BUILD_TESTS OR ORDAX_BUILD_BENCHMARKS)
    find_package(GTest QUIET)
    ordax_require(GTest_FOUND "libgtest-dev libgmock-dev" "GoogleTest")
endif()
if(ORDAX_BUILD_BENCHMARKS)
    find_package(benchmark QUIET)
    ordax_require(benchmark_FOUND libbenchmark-dev "Google Benchmark")
endif()

# The application alone links Qt: widgets and the tray, the OpenGL trend chart,
# settings, and D-Bus for notifications and external control.
find_package(Qt6 6.2 QUIET COMPONENTS Core Gui Widgets OpenGL DBus)
ordax_require(Qt6_FOUND "qt6-base-dev libqt6opengl6-dev libgl-dev"
    "Qt 6 (Core, Gui, Widgets, OpenGL, DBus)")
if(ORDAX_BUILD_TESTS)
    # The application's tests drive widgets and watch signals with Qt Test.
    find_package(Qt6 QUIET COMPONENTS Test)
    ordax_require(Qt6Test_FOUND qt6-base-dev "Qt 6 Test")
    # Qt Test names the build and source folders of every program that links it on the
    # compiler's command line, for QFINDTESTDATA, which no test here uses; that would keep a clone
    # in another folder from every cached object of the application's tests.
    if(TARGET Qt6::Test)
        set_property(TARGET Qt6::Test PROPERTY INTERFACE_COMPILE_DEFINITIONS QT_TESTLIB_LIB)
    endif()
endif()
