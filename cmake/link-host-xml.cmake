# The XML class and the serialiser: libxml2 is opened on first use, so only
# its headers are taken here (no library on the link line); msgpack-c's
# packers are inline functions of its headers.
pkg_check_modules(HOST_XML REQUIRED libxml-2.0)
pkg_check_modules(HOST_MSGPACK REQUIRED msgpack)
target_include_directories(zorvo_host SYSTEM PRIVATE ${HOST_XML_INCLUDE_DIRS} ${HOST_MSGPACK_INCLUDE_DIRS})
