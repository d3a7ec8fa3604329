# Subject of the certificates X509.Create makes.
set(ZORVO_CERT_COUNTRY "XX" CACHE STRING "Country (C) of certificates that X509.Create makes")
set(ZORVO_CERT_COMMON_NAME "localhost" CACHE STRING "Common name (CN) of certificates that X509.Create makes")
