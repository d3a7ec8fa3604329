#!/usr/bin/env bash
# HttpClient and FastCGIClient against loopback peers.
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/netclient_cases.py"
