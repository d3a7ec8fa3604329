# The HTTP client stream copies client certificates and keeps the server's
# certificate with OpenSSL (libcurl itself is opened on first use).
target_link_libraries(zorvo_base PUBLIC PkgConfig::CRYPTO)
