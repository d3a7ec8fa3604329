#!/usr/bin/env bash
# FtpClient against pyftpdlib servers of the test's own.
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/ftpclient_cases.py"
