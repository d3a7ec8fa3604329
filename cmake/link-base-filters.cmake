# The image blob stream reads encoded images out of MagickWand.
pkg_check_modules(FILTERS_MAGICKWAND REQUIRED IMPORTED_TARGET MagickWand)
target_link_libraries(zorvo_base PUBLIC PkgConfig::FILTERS_MAGICKWAND)
