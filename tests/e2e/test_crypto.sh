#!/usr/bin/env bash
# Crypto, Base64, CryptoKey and the certificate classes in console runs,
# compared with the openssl tool, Python's hashlib and python3-cryptography.
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/crypto_cases.py"
