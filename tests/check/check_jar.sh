#!/usr/bin/env bash
# The Java class as the library needs it: every native method with its exact
# descriptor, the fifteen instance methods the library calls back with their
# exact descriptors, and the instance field nodename of type String.
set -euo pipefail
build=${TORVO_BUILD:?TORVO_BUILD must name the build directory}
jar=$build/torvo.jar
class=com.kelbrin.torvo.MeshMessaging
javap=${JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-amd64}/bin/javap
[ -x "$javap" ] || javap=javap
[ -f "$jar" ] || { echo "FAIL: no $jar"; exit 1; }

S='Ljava/lang/String;'
natives=(
  "launch ()I"
  "terminate ()I"
  "join_channel ($S)I"
  "leave_channel ($S)I"
  "send_data ($S$S$S[[B)I"
  "share_file ($S$S$S$S${S}J)I"
  "accept_file (${S}JIJ)V"
  "reject_file ($S)V"
  "cancel_file ($S)V"
  "set_tmp_folder ($S)I"
  "get_tmp_folder ()$S"
  "get_connected_nodes (I$S)V"
  "set_liveness_timeout (J)V"
  "discover_node (${S}IZ)$S"
  "undiscover_node ($S)V"
  "use_udp_discovery (Z)V"
  "use_node_expiry (Z)V"
  "set_net_iface ($S$S$S)V"
)
callbacks=(
  "recvData ($S$S$S[[B)V"
  "recvFileNotify ($S$S$S$S$S${S}J$S)V"
  "recvFileChunk ($S$S$S$S$S${S}JJ)V"
  "recvFileComplete ($S$S$S$S$S${S}J$S)V"
  "recvFileFailed ($S$S$S$S${S}I)V"
  "sendFileComplete ($S$S$S$S$S${S}J)V"
  "sendFileChunk ($S$S$S$S$S${S}JJJ)V"
  "recvError ($S)V"
  "onNodeAppeared ($S)V"
  "onNodeDisappeared ($S)V"
  "onNodeJoined ($S$S$S)V"
  "onNodeParted ($S$S)V"
  "onCoreListening ()V"
  "onConnectedNodes (I$S[$S)V"
  "onActiveNetIface ($S$S$S)V"
)

# One line per member: "name descriptor modifiers...", from the declaration
# line and the descriptor line that javap prints under it.
members=$("$javap" -p -s -cp "$jar" "$class" | awk '
  /^  [^ ].*;$/ {
    decl = $0
    sub(/^ +/, "", decl)
    sub(/;$/, "", decl)
    head = decl
    sub(/\(.*$/, "", head)            # methods: drop the parameter list
    n = split(head, word, " ")
    name = word[n]
    mods = ""
    for (i = 1; i < n - 1; i++) mods = mods " " word[i]
    next
  }
  /^    descriptor: / && name != "" { print name, $2, mods; name = "" }
')

fail=0
# $1 kind, $2 "name descriptor", $3 modifier required, $4 modifier refused
expect() {
  local kind=$1 want=$2 need=$3 refuse=$4
  local name=${want%% *} desc=${want#* } mods
  if ! mods=$(awk -v n="$name" -v d="$desc" \
      '$1 == n && $2 == d { found = 1; $1 = $2 = ""; print } END { exit !found }' <<< "$members"); then
    local seen
    seen=$(awk -v n="$name" '$1 == n { print $2 }' <<< "$members" | tr '\n' ' ')
    echo "FAIL: $kind $name: want $desc, found ${seen:-nothing}"
    fail=1
    return
  fi
  if [ -n "$need" ] && ! grep -qw -- "$need" <<< "$mods"; then
    echo "FAIL: $kind not $need: $want"
    fail=1
  fi
  if [ -n "$refuse" ] && grep -qw -- "$refuse" <<< "$mods"; then
    echo "FAIL: $kind must not be $refuse: $want"
    fail=1
  fi
}

for m in "${natives[@]}"; do expect native "$m" native static; done
for m in "${callbacks[@]}"; do expect callback "$m" "" static; done
expect field "nodename $S" "" static

if [ $fail -ne 0 ]; then
  echo "check_jar: FAILED"
  exit 1
fi
echo "check_jar: ok (${#natives[@]} natives, ${#callbacks[@]} callbacks, nodename)"
