# The image blob stream reads encoded images out of MagickWand, which is
# opened on first use (src/base/magickapi.h): its headers only, no link.
pkg_check_modules(FILTERS_MAGICKWAND REQUIRED MagickWand)
zorvo_headers_only(zorvo_base FILTERS_MAGICKWAND)
