# The SQLite template data provider is engine-free and uses SQLite directly.
pkg_check_modules(SQLITE3_CORE REQUIRED IMPORTED_TARGET sqlite3)
target_link_libraries(zorvo_classes_core PUBLIC PkgConfig::SQLITE3_CORE)

# Rows per second through the provider's cursors (not run by the tests).
add_executable(bench_template_data ${CMAKE_SOURCE_DIR}/bench/template_data.cpp)
target_link_libraries(bench_template_data PRIVATE zorvo_classes_core)
