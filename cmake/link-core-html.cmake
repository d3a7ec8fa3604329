# Tools over the engine-free HTML lexer and tree builder, and the parse
# benchmark (which also times libxml2's HTML parser; zorvo itself never links
# libxml2).
foreach(tool htmllex htmlevents)
  add_executable(${tool} ${CMAKE_SOURCE_DIR}/tools/${tool}.cpp)
  target_include_directories(${tool} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${tool} PRIVATE zorvo_classes_core)
endforeach()

if(NOT ZORVO_SANITIZE AND EXISTS ${CMAKE_SOURCE_DIR}/bench/html_parse.cpp)
  pkg_check_modules(BENCH_LIBXML2 IMPORTED_TARGET libxml-2.0)
  if(BENCH_LIBXML2_FOUND)
    add_executable(bench_html_parse ${CMAKE_SOURCE_DIR}/bench/html_parse.cpp)
    target_include_directories(bench_html_parse PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(bench_html_parse PRIVATE zorvo_classes_core PkgConfig::BENCH_LIBXML2)
  endif()
endif()
