# UUID makes its random UUIDs with libuuid.
pkg_check_modules(HOST_UUID REQUIRED IMPORTED_TARGET uuid)
target_link_libraries(zorvo_classes PUBLIC PkgConfig::HOST_UUID)
