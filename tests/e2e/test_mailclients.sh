#!/usr/bin/env bash
# Pop3Client and ImapClient against a dovecot of the test's own.
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/mailclient_cases.py"
