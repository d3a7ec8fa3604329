# Shared by the ODBC and OLE DB tests (after frontlib.sh): the ODBC driver
# list for psqlODBC and SQLite ODBC, and a throw-away PostgreSQL cluster run
# by the unprivileged postgres user on a free loopback port, stopped by the
# clean-up.

PGBIN=/usr/lib/postgresql/15/bin

# odbc_drivers: odbcinst.ini with both drivers in $WORK/odbc, as ODBCSYSINI.
odbc_drivers() {
  mkdir -p "$WORK/odbc"
  driver_path() { dpkg -L "$1" 2>/dev/null | grep "/$2\$" | head -1; }
  cat > "$WORK/odbc/odbcinst.ini" <<INI
[PostgreSQL Unicode]
Driver=$(driver_path odbc-postgresql psqlodbcw.so)

[SQLite3]
Driver=$(driver_path libsqliteodbc libsqlite3odbc.so)
INI
  : > "$WORK/odbc/odbc.ini"
  export ODBCSYSINI="$WORK/odbc"
}

as_postgres() { setpriv --reuid=postgres --regid=postgres --clear-groups "$@"; }
stop_cluster() {
  as_postgres "$PGBIN/pg_ctl" -D "$PG/data" -m fast -w stop > /dev/null 2>&1
  local pid
  pid=$(head -1 "$PG/data/postmaster.pid" 2>/dev/null)
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid"; fi
}

# start_cluster PASSWORD [SERVER OPTION...]: the cluster in $WORK/pg on
# $PGPORT, the superuser postgres with PASSWORD (also in PGPASSWORD).
start_cluster() {
  local password=$1
  shift
  PG="$WORK/pg"
  PGPORT=$(free_port)
  mkdir -p "$PG"
  echo "$password" > "$WORK/pgpw"
  chown -R postgres "$PG" "$WORK/pgpw"
  chmod 700 "$PG"
  trap 'stop_cluster; cleanup' EXIT
  as_postgres "$PGBIN/initdb" -D "$PG/data" -A scram-sha-256 --pwfile="$WORK/pgpw" -U postgres > "$WORK/initdb.log" 2>&1 ||
    { cat "$WORK/initdb.log" >&2; fail "initdb"; finish; }
  as_postgres "$PGBIN/pg_ctl" -D "$PG/data" -l "$PG/log" -w \
    -o "-p $PGPORT -k $PG -c listen_addresses=127.0.0.1 $*" start > /dev/null ||
    { cat "$PG/log" >&2; fail "pg_ctl start"; finish; }
  export PGPASSWORD=$password
}
