# A private network namespace for tests whose peers must answer on fixed
# ports or names (port 53, port 43, names of the real world). Sourced after
# frontlib.sh; the namespace, its /etc/netns files and every process the
# test started are removed at exit.
#
#   netns_require            exits 0 (skipped) where namespaces cannot be made
#   netns_create             makes $NETNS with lo up; /etc/netns/$NETNS for its files
#   netns_exec CMD...        runs CMD inside
#   netns_spawn CMD...       starts CMD inside in the background; its pid
#                            (remembered for the clean-up) in SPAWNED
#
# ip netns exec bind-mounts /etc/netns/$NETNS/<file> over /etc/<file> for
# the command it starts, so resolv.conf and hosts written there are what
# the resolver inside reads.

NETNS=""

netns_remove() {
  [ -n "$NETNS" ] || return 0
  # Whatever the test started in there and did not stop yet.
  local pid
  for pid in $(ip netns pids "$NETNS" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  ip netns delete "$NETNS" 2>/dev/null
  rm -rf "/etc/netns/$NETNS"
  # Fails while another run uses it, as it should.
  rmdir /etc/netns 2>/dev/null
  NETNS=""
}
# Processes first (frontlib's cleanup), then the namespace they lived in.
trap 'cleanup; netns_remove' EXIT

netns_require() {
  if [ "$(id -u)" != 0 ]; then echo "skipped: network namespaces need root"; exit 0; fi
  if ! command -v ip >/dev/null; then echo "skipped: no ip command"; exit 0; fi
}

netns_create() {
  NETNS="zorvo-e2e-$$-$RANDOM"
  ip netns add "$NETNS" || { echo "cannot make namespace $NETNS" >&2; exit 1; }
  local attempt
  # A parallel run may remove an empty /etc/netns between the two steps.
  for attempt in 1 2 3; do
    mkdir -p "/etc/netns/$NETNS" 2>/dev/null && break
  done
  [ -d "/etc/netns/$NETNS" ] || { echo "cannot make /etc/netns/$NETNS" >&2; exit 1; }
  ip netns exec "$NETNS" ip link set lo up
}

netns_exec() { ip netns exec "$NETNS" "$@"; }

# ip execs the command, so the pid is the command's own.
netns_spawn() {
  ip netns exec "$NETNS" "$@" &
  SPAWNED=$!
  remember "$SPAWNED"
}
