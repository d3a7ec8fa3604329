#!/usr/bin/env bash
# SFtpClient against sshd instances of the test's own.
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/sftpclient_cases.py"
