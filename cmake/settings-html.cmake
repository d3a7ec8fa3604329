# Bounds of the HTML tree builder over outside input.
set(ZORVO_HTML_MAX_OPEN_ELEMENTS 1024 CACHE STRING "Elements the HTML tree builder keeps open at once")
set(ZORVO_HTML_MAX_OPEN_INLINE 64 CACHE STRING "Records of the HTML tree builder's open-inline list")
