#!/usr/bin/env bash
# Response writer and Response object, checked byte for byte through CGI runs.
set -euo pipefail
exec python3 "$(dirname "$0")/response_cases.py"
