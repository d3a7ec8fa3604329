# The cipher core and the certificate classes run over OpenSSL's libcrypto.
target_link_libraries(zorvo_classes_core PUBLIC PkgConfig::CRYPTO)
