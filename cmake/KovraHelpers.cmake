# Shared helpers: every component library and test suite is declared the same way.

set(KOVRA_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KOVRA_WARNINGS -Wshadow=local)
  # g++ 12 reports impossible overlaps inside std::string concatenation at -O2 and above
  # (GCC bug 105651); the warning says nothing about our code.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND KOVRA_WARNINGS -Wno-restrict)
  endif()
  # With optimisation g++ pairs the sized operator delete of Asio's coroutine frames with the
  # aligned allocation behind their operator new and reports every coroutine of ours (GCC bug
  # 109224); the pairing is well formed, and the sanitized build checks the real allocations.
  list(APPEND KOVRA_WARNINGS -Wno-mismatched-new-delete)
  # g++ collects its garbage whenever its heap grows by a third past 128 MB: on these batches that
  # is a twentieth of the compile time. Collecting once past 1 GB costs a fifth more memory at the
  # peak (about 2.3 GB for the largest batch). The sanitized test tree, whose batches are the
  # largest, collects once past 4 GB (scripts/test): a twentieth less compile time again for a
  # tenth more memory at the peak (3.8 GB for the largest batch, which most batches stay far below).
  set(KOVRA_GCC_GC_HEAP_KB 1048576 CACHE STRING "g++'s garbage collector starts past this heap size (KiB)")
  add_compile_options(--param=ggc-min-expand=100 --param=ggc-min-heapsize=${KOVRA_GCC_GC_HEAP_KB})
endif()

# Unity builds: each library and test suite compiles its sources in batches, one translation unit
# per batch, so the heavy headers (Boost.JSON and Asio, GoogleTest) are parsed and their templates
# instantiated once per batch rather than once per file. A batch ends after a file whose name
# hashes to a boundary, so adding or removing a file changes only the batch it lands in: the other
# batches keep their contents (and their compiler-cache entries), and a clash between file-local
# names can only appear in the batch of the file being added, where its author fixes it by naming
# the helper after what it does. Batch files include the sources by paths relative to the build
# tree, so two checkouts at the same depth under the compiler cache's base directory share entries.
# Every batch emits its own copy of each template and inline function it uses (the linker keeps
# one), so larger batches compile less in all: batches of 16 take a tenth less than batches of 8,
# and batches of 32 a further fifteenth; scripts/test takes 64 for its trees built from scratch
# where memory allows.
# 16 stays the default: an edit recompiles the whole batch of the file edited.
option(KOVRA_UNITY "Compile libraries and test suites in batches of sources" ON)
set(KOVRA_UNITY_BATCH 16 CACHE STRING "Average number of sources in one unity batch")
# g++ takes every source but the batch file for a header, and warns about each class there that
# uses a type of the file's anonymous namespace (coroutine frames included): in a batch that is
# the source's own, file-local type, not a header's.
set(KOVRA_UNITY_OPTIONS)
if(KOVRA_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KOVRA_UNITY_OPTIONS -Wno-subobject-linkage)
endif()

# kovra_unity_sources(<target> <out-var> <source>...)
# Sets <out-var> to the sources to compile: the batch files, or the sources themselves when unity
# builds are off. The batched sources stay in the target (as headers) for IDEs.
function(kovra_unity_sources target out)
  set(sources ${ARGN})
  list(LENGTH sources count)
  if(NOT KOVRA_UNITY OR count LESS 2)
    set(${out} ${sources} PARENT_SCOPE)
    return()
  endif()
  # A boundary is taken once a batch holds half the average, at a file whose name hashes to one
  # residue of (average - half + 1): batches average KOVRA_UNITY_BATCH and never exceed twice that.
  math(EXPR least "(${KOVRA_UNITY_BATCH} + 1) / 2")
  math(EXPR modulus "${KOVRA_UNITY_BATCH} - ${least} + 1")
  math(EXPR limit "${KOVRA_UNITY_BATCH} * 2")
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/unity)
  set(batches)
  set(body "")
  set(size 0)
  set(index 0)
  set(batched)
  foreach(src IN LISTS sources)
    # A source whose headers define macros (Xlib's None, Status, Bool, ...) compiles on its own.
    get_source_file_property(alone ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(alone)
      continue()
    endif()
    list(APPEND batched ${src})
    file(RELATIVE_PATH rel ${dir} ${src})
    string(APPEND body "#include \"${rel}\"\n")
    math(EXPR size "${size} + 1")
    get_filename_component(name ${src} NAME)
    string(MD5 digest "${name}")
    string(SUBSTRING ${digest} 0 6 digest)
    math(EXPR boundary "0x${digest} % ${modulus}")
    if((boundary EQUAL 0 AND size GREATER_EQUAL least) OR size GREATER_EQUAL limit)
      _kovra_unity_write(${dir}/${target}_${index}.cpp "${body}")
      list(APPEND batches ${dir}/${target}_${index}.cpp)
      math(EXPR index "${index} + 1")
      set(body "")
      set(size 0)
    endif()
  endforeach()
  if(size GREATER 0)
    _kovra_unity_write(${dir}/${target}_${index}.cpp "${body}")
    list(APPEND batches ${dir}/${target}_${index}.cpp)
  endif()
  if(batched)
    set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
  endif()
  set(${out} ${batches} ${sources} PARENT_SCOPE)
endfunction()

# Rewrites a batch file only when its contents change, so an unchanged batch is not rebuilt.
function(_kovra_unity_write path body)
  set(content "// Generated: one unity batch.\n${body}")
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE ${path} "${content}")
endfunction()

# Precompiled headers: the standard library, Boost.JSON's value and Asio (and GoogleTest in the test
# programs) are parsed once per build tree rather than once per unity batch, where they are about
# a third of each batch's compile time. g++ can use a precompiled header only where it was built
# with the same options, so one holder target per kind compiles it with the options every user
# shares and the users reuse its output; a user whose options differ (g++ says so under
# -Winvalid-pch) simply parses the headers again. clang (the fuzz tree) builds its own per target.
# The compiler cache hashes the precompiled header itself, so it still hits within a checkout.
# Only headers the sources include anyway belong here: a header they do not include would add
# its functions to the overloads an unqualified call finds by argument lookup.
option(KOVRA_PCH "Precompile the heavy headers" ON)
set(KOVRA_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring>
  <deque> <exception> <filesystem> <functional> <map> <memory> <mutex> <optional> <set>
  <span> <string> <string_view> <thread> <unordered_map> <unordered_set> <utility> <variant>
  <vector>
  <boost/json/value.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>)
set(KOVRA_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
# The GTK and AT-SPI flags bring -pthread, which defines _REENTRANT and so would make g++ refuse
# the shared header in the targets that use them; every compile gets it (glibc ignores it).
if(KOVRA_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-pthread)
endif()

# kovra_precompile(<target> lib|test)
function(kovra_precompile target kind)
  if(NOT KOVRA_PCH)
    return()
  endif()
  set(headers ${KOVRA_PCH_HEADERS})
  if(kind STREQUAL "test")
    list(APPEND headers ${KOVRA_PCH_TEST_HEADERS})
  endif()
  # The C sources some targets carry must not see C++ headers.
  list(TRANSFORM headers REPLACE "(.+)" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_precompile_headers(${target} PRIVATE ${headers})
    return()
  endif()
  set(holder kovra_pch_${kind})
  if(NOT TARGET ${holder})
    _kovra_pch_holder(${holder} ${kind} "${headers}")
  endif()
  target_precompile_headers(${target} REUSE_FROM ${holder})
endfunction()

# A holder compiles an empty source with the options and definitions every library or test
# program has (warnings, unity options, kovra_base's Asio definition) and owns the header.
function(_kovra_pch_holder holder kind headers)
  set(source ${PROJECT_BINARY_DIR}/${holder}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "")
  endif()
  add_library(${holder} OBJECT ${source})
  target_compile_options(${holder} PRIVATE ${KOVRA_WARNINGS} ${KOVRA_UNITY_OPTIONS})
  target_compile_definitions(${holder} PRIVATE BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(${holder} PRIVATE Boost::json Boost::headers Threads::Threads)
  if(kind STREQUAL "test")
    target_link_libraries(${holder} PRIVATE GTest::gtest GTest::gmock)
  endif()
  target_precompile_headers(${holder} PRIVATE ${headers})
endfunction()

# kovra_library(<target> [SOURCES <file>...] [EXCLUDE <file>...] [DEPS <targets>...]
#               [PRIVATE_DEPS <targets>...])
# Sources: src/*.cpp of the calling folder but the EXCLUDE'd ones, or only the SOURCES named (a
# part of a component that others use without the rest, as a library of its own beside the
# component's); paths relative to the folder. Public headers: include/, shared by both. The
# folder's data files belong to the library that takes its sources by the glob.
function(kovra_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;EXCLUDE;DEPS;PRIVATE_DEPS" ${ARGN})
  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE sources)
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
    if(ARG_EXCLUDE)
      list(TRANSFORM ARG_EXCLUDE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
      list(REMOVE_ITEM sources ${ARG_EXCLUDE})
    endif()
  endif()
  if(NOT sources)  # a component whose modules have not landed yet
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    file(WRITE ${sources} "")
  endif()
  kovra_unity_sources(${target} sources ${sources})
  add_library(${target} STATIC ${sources})
  add_library(kovra::${target} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${KOVRA_WARNINGS} ${KOVRA_UNITY_OPTIONS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  kovra_precompile(${target} lib)
  set_property(GLOBAL APPEND PROPERTY KOVRA_ALL_LIBS ${target})
  # Data files under data/ are compiled in: <kovra/embedded/<target>.hpp> declares one
  # std::string_view per file in namespace kovra::embedded::<target>.
  file(GLOB data_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/data/*)
  if(data_files AND NOT ARG_SOURCES)
    kovra_embed(${target} kovra::embedded::${target} ${data_files})
  endif()
endfunction()

# kovra_add_subfolders([EXCEPT <name>...])
# Adds every immediate sub-folder of the calling folder that has a CMakeLists.txt, but the named ones.
function(kovra_add_subfolders)
  cmake_parse_arguments(ARG "" "" "EXCEPT" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(name ${child} NAME)
    if(name IN_LIST ARG_EXCEPT)
      continue()
    endif()
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# kovra_embed(<target> <namespace> <file>...)
# Compiles data files into the target: each file becomes a std::string_view named after the file
# (non-identifier characters turned into '_') in the given namespace, declared in
# <kovra/embedded/<target>.hpp>.
function(kovra_embed target ns)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  set(header ${out_dir}/kovra/embedded/${target}.hpp)
  set(source ${out_dir}/${target}_embedded.cpp)
  add_custom_command(
    OUTPUT ${header} ${source}
    COMMAND ${CMAKE_COMMAND} -DNS=${ns} -DHEADER=${header} -DSOURCE=${source}
            "-DFILES=${ARGN}" -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${ARGN} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding data files for ${target}"
    VERBATIM)  # keeps the ';' of a list of several files from reaching the shell
  target_sources(${target} PRIVATE ${source} ${header})
  target_include_directories(${target} PUBLIC ${out_dir})
endfunction()

# kovra_test_suite(<component> [SHARDS <n>] [WAITING] [EXCLUDE <file>...] DEPS <targets>...), called
# from tests/<component>/CMakeLists.txt. One test executable per component from the folder's *.cpp
# but the EXCLUDE'd ones (which a shared test library compiles), registered with CTest. SHARDS gives
# a program whose cases run long (whole runs against real peers) more shards than
# KOVRA_TEST_SHARDS, so that no single shard nears the test timeout on a two-core machine. WAITING
# marks a program whose cases mostly wait on the programs and peers they drive: its shards take one
# of ctest's slots instead of KOVRA_TEST_SLOTS.
function(kovra_test_suite component)
  cmake_parse_arguments(ARG "WAITING" "SHARDS" "EXCLUDE;DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(TRANSFORM ARG_EXCLUDE PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  list(REMOVE_ITEM sources ${ARG_EXCLUDE})
  set(target test_${component})
  string(REPLACE "-" "_" target ${target})
  kovra_unity_sources(${target} sources ${sources})
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${KOVRA_WARNINGS} ${KOVRA_UNITY_OPTIONS})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    KOVRA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    KOVRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  kovra_precompile(${target} test)
  if(KOVRA_TEST_SHARDS GREATER 0)
    set(shards ${KOVRA_TEST_SHARDS})
    if(ARG_SHARDS GREATER shards)
      set(shards ${ARG_SHARDS})
    endif()
    set(waiting)
    if(ARG_WAITING)
      set(waiting WAITING)
    endif()
    kovra_add_test_shards(${target} ${shards} ${waiting})
    return()
  endif()
  # Listing a sanitized test program can take seconds on a busy machine; the default 5 s fails it.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ENVIRONMENT "KOVRA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# Test registration. By default every test case is its own CTest test, which is what a developer
# wants to select and rerun. A sanitized test program, though, takes seconds just to start (the
# loader maps hundreds of megabytes of instrumented code and sanitizer type data), and starting
# one process per case costs more than the cases themselves: with KOVRA_TEST_SHARDS=N each program
# is registered as N tests instead, each running a fixed slice of its cases through GoogleTest's
# own sharding, so the whole suite still runs in parallel at a fraction of the start-up cost.
set(KOVRA_TEST_SHARDS 0 CACHE STRING "Register each test program as this many shards (0: one test per case)")
# Most shards compute; the end-to-end ones and the runtime's mostly wait on the programs, peers and
# timers they drive. scripts/test runs ctest with KOVRA_TEST_SLOTS slots a core and a computing
# shard takes that many, a waiting one a single slot: the cores stay busy while waiting shards
# sleep, and no more computing shards run at once than there are cores. Waiting shards, the longest,
# start first (their COST), so that none is left running alone at the end.
set(KOVRA_TEST_SLOTS 1 CACHE STRING "ctest slots (PROCESSORS) a computing test shard takes; waiting ones take 1")

# kovra_add_test_shards(<target> <n> [WAITING]): registers <target>.shard0 .. <target>.shard<n-1>.
function(kovra_add_test_shards target shards)
  set(slots ${KOVRA_TEST_SLOTS})
  set(cost 1)
  if("WAITING" IN_LIST ARGN)
    set(slots 1)
    set(cost 100)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(index RANGE ${last})
    add_test(NAME ${target}.shard${index} COMMAND $<TARGET_FILE:${target}> --gtest_brief=1)
    set_tests_properties(${target}.shard${index} PROPERTIES PROCESSORS ${slots} COST ${cost} ENVIRONMENT
      "KOVRA_SOURCE_DIR=${PROJECT_SOURCE_DIR};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}")
  endforeach()
endfunction()
