# Shared helpers: every component library and test suite is declared the same way.

set(KOVRA_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KOVRA_WARNINGS -Wshadow=local)
  # g++ 12 reports impossible overlaps inside std::string concatenation at -O2 and above
  # (GCC bug 105651); the warning says nothing about our code.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(APPEND KOVRA_WARNINGS -Wno-restrict)
  endif()
endif()

# kovra_library(<target> [DEPS <targets>...] [PRIVATE_DEPS <targets>...])
# Sources: src/*.cpp of the calling folder; public headers: include/.
function(kovra_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT sources)  # a component whose modules have not landed yet
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(${target} STATIC ${sources})
  add_library(kovra::${target} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${KOVRA_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY KOVRA_ALL_LIBS ${target})
  # Data files under data/ are compiled in: <kovra/embedded/<target>.hpp> declares one
  # std::string_view per file in namespace kovra::embedded::<target>.
  file(GLOB data_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/data/*)
  if(data_files)
    kovra_embed(${target} kovra::embedded::${target} ${data_files})
  endif()
endfunction()

# Adds every immediate sub-folder of the calling folder that has a CMakeLists.txt.
function(kovra_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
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

# kovra_test_suite(<component> DEPS <targets>...), called from tests/<component>/CMakeLists.txt.
# One test executable per component from the folder's *.cpp, registered with CTest.
function(kovra_test_suite component)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(target test_${component})
  string(REPLACE "-" "_" target ${target})
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${KOVRA_WARNINGS})
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
    KOVRA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data"
    KOVRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "KOVRA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
