#!/usr/bin/env bash
# The main job: installs what is missing, builds, then updates a virtual module end to end.
#
# Inside two private network namespaces joined by a veth pair (nothing reaches the host's
# real interfaces) it starts the virtual module network and a local update server serving a
# freshly made firmware file, lists the modules, downloads and writes the new firmware, and
# lists the modules again to show the new version. Needs root for the namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

SERIAL=40F5849A
BUILD=1500
VERSION=2.16.0
MODEL=0x13          # QuadPD-Hub
MODEL_NAME=QuadPD-Hub
HOST_ADDR=10.250.0.1
MODULE_ADDR=10.250.0.2

scripts/install-deps.sh
scripts/build.sh release

if [ "$(id -u)" -ne 0 ]; then
    echo "demo: the module network runs in private network namespaces, which need root." >&2
    echo "demo: run it again as root (e.g. sudo scripts/demo.sh); the build above is ready in build/." >&2
    exit 1
fi

TAG=$$
HOST_NS=qldemoh$TAG
MODULE_NS=qldemom$TAG
VETH_HOST=qdh$TAG
VETH_MODULE=qdm$TAG
WORK=$(mktemp -d /tmp/updater-demo.XXXXXX)
NET_PID=
SERVER_PID=

cleanup() {
    set +e
    [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
    [ -n "$NET_PID" ] && kill "$NET_PID" 2>/dev/null && wait "$NET_PID" 2>/dev/null
    ip netns del "$HOST_NS" 2>/dev/null
    ip netns del "$MODULE_NS" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# Waits (at most 10 s) for the first line a background process writes into FILE.
first_line() {
    local file=$1 i
    for i in $(seq 100); do
        if [ -s "$file" ] && head -n1 "$file" | grep -q .; then head -n1 "$file"; return 0; fi
        sleep 0.1
    done
    echo "demo: $2 did not start; see $file" >&2
    return 1
}

echo "== Private network: $HOST_NS ($HOST_ADDR) <-> $MODULE_NS ($MODULE_ADDR)"
ip netns add "$HOST_NS"
ip netns add "$MODULE_NS"
ip link add "$VETH_HOST" netns "$HOST_NS" type veth peer name "$VETH_MODULE" netns "$MODULE_NS"
for side in "$HOST_NS $VETH_HOST $HOST_ADDR" "$MODULE_NS $VETH_MODULE $MODULE_ADDR"; do
    set -- $side
    ip -n "$1" link set lo up
    ip -n "$1" addr add "$3/24" dev "$2"
    ip -n "$1" link set "$2" up multicast on
    ip -n "$1" route add 224.0.0.0/4 dev "$2"
done

echo "== Virtual module $SERIAL (model $MODEL_NAME, firmware 2.10.4 build 1000)"
cat > "$WORK/modules.json" <<EOF
{"modules": [{"serial": "$SERIAL", "model": $((MODEL)), "serial_offset": 64, "descriptor_offset": 72}]}
EOF
mkdir -p "$WORK/qlnet"
ip netns exec "$MODULE_NS" python3 tests/sim/modulenet.py --config "$WORK/modules.json" \
    --bind "$MODULE_ADDR" --discovery-interface "$MODULE_ADDR" --state-dir "$WORK/qlnet" \
    > "$WORK/modulenet.out" 2> "$WORK/modulenet.err" &
NET_PID=$!
first_line "$WORK/modulenet.out" "the module network" > /dev/null

echo "== Update server offering build $BUILD (version $VERSION, generic image)"
mkdir -p "$WORK/server"
python3 tests/sim/birdmaker.py "$WORK/server/$BUILD.bird" --build "$BUILD" --version "$VERSION" \
    --model "$MODEL" --model-name "$MODEL_NAME" --generic --firmware 0:65536
cat > "$WORK/server/index.json" <<EOF
{"current": $BUILD, "firmware": "QX-STD", "builds": {"$BUILD": "$VERSION"}, "jwt": "a.b.c"}
EOF
ip netns exec "$HOST_NS" python3 tests/sim/update_server.py "$WORK/server" \
    > "$WORK/server.out" 2> "$WORK/server.err" &
SERVER_PID=$!
PORT=$(first_line "$WORK/server.out" "the update server")
URL="http://127.0.0.1:$PORT/cgi/u"
mkdir -p "$WORK/store" "$WORK/home"

updater() {
    echo
    echo "\$ Updater $*"
    ip netns exec "$HOST_NS" env HOME="$WORK/home" "$ROOT/build/Updater" "$@"
}

updater -D -t TCP
updater -G -U -d "$SERIAL" -t TCP -u "$URL" -i "$WORK/store"
updater -D -t TCP
echo
echo "== Done: the module now runs $VERSION (build $BUILD); everything is cleaned up on exit."
