# The database classes use SQLite directly (it is small and always present).
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
target_link_libraries(zorvo_classes PUBLIC PkgConfig::SQLITE3)
