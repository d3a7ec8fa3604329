# The SQLite template data provider is engine-free and uses SQLite directly.
pkg_check_modules(SQLITE3_CORE REQUIRED IMPORTED_TARGET sqlite3)
target_link_libraries(zorvo_classes_core PUBLIC PkgConfig::SQLITE3_CORE)
