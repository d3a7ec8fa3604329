# Raw records against zorvo workers: peers that trickle, oversized request
# variables, half requests over UDP, NUL bytes in the script path, and
# answers that fail after part of them went out.
set -u
: "${ZORVO:?path of the built zorvo binary}"
exec /usr/bin/python3 "$(dirname "$0")/fcgi_bounds.py"
