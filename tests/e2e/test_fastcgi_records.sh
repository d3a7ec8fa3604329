# Raw FastCGI records against one worker: every protocol fault gets its
# answer and the worker goes on serving.
set -u
: "${ZORVO:?path of the built zorvo binary}"
exec python3 "$(dirname "$0")/fcgi_records.py"
