#!/usr/bin/env bash
# The shared library exports exactly its public names: the helpers, the
# interface and node-name calls, the engine's entry points, selected_info and
# the JNI natives. Anything else (a compat call, a core step, the log layer)
# must stay hidden. A public name that the objects define but the library
# does not export is an error too, and once launch exists every native must.
set -euo pipefail
build=${TORVO_BUILD:?TORVO_BUILD must name the build directory}
lib=$build/libtorvo_x86.so
archive=$build/libtorvo_static.a
[ -f "$lib" ] || { echo "FAIL: no $lib"; exit 1; }
[ -f "$archive" ] || { echo "FAIL: no $archive"; exit 1; }

jni=Java_com_kelbrin_torvo_MeshMessaging_
natives=(
  launch terminate join_1channel leave_1channel send_1data share_1file
  accept_1file reject_1file cancel_1file set_1tmp_1folder get_1tmp_1folder
  get_1connected_1nodes set_1liveness_1timeout discover_1node undiscover_1node
  use_1udp_1discovery use_1node_1expiry set_1net_1iface
)
# The helpers and the interface calls are there from the first build on.
always=(
  msnprintf torvo_stat torvo_filesize torvo_create_hash torvo_verify_hash
  torvo_fcopy torvo_random_port torvo_basename torvo_zhash_clear
  torvo_zhash_append torvo_recv_nowait torvo_mmap_new torvo_mmap_destroy
  torvo_prepare_file_share torvo_madvise_seq
  makeNodeName get_mac selected_info
)
public=("${always[@]}" transfer_thread_new file_transfer_properties_new file_transfer_properties_destroy)
for n in "${natives[@]}"; do public+=("$jni$n"); done
# What the linker itself may define in a shared object.
linker=(_init _fini _edata _end __bss_start)

exported=$(nm -D --defined-only "$lib" | awk 'NF == 3 { print $3 }' | sort -u)
defined=$(nm -g --defined-only "$archive" 2>/dev/null | awk 'NF == 3 { print $3 }' | sort -u)

in_list() {
  local name=$1; shift
  local item
  for item in "$@"; do [ "$item" = "$name" ] && return 0; done
  return 1
}

fail=0
while read -r name; do
  [ -n "$name" ] || continue
  if in_list "$name" "${public[@]}" "${linker[@]}"; then continue; fi
  case $name in
    torvo_*) continue ;;
    "$jni"*) echo "FAIL: exported native of no known method: $name"; fail=1 ;;
    *) echo "FAIL: exported but private: $name"; fail=1 ;;
  esac
done <<< "$exported"

for name in "${public[@]}"; do
  if grep -qx -- "$name" <<< "$defined" && ! grep -qx -- "$name" <<< "$exported"; then
    echo "FAIL: defined but not exported: $name"
    fail=1
  fi
done

if grep -qx -- "${jni}launch" <<< "$exported"; then
  for n in "${natives[@]}"; do
    grep -qx -- "$jni$n" <<< "$exported" || { echo "FAIL: native missing: $jni$n"; fail=1; }
  done
fi

for name in "${always[@]}"; do
  grep -qx -- "$name" <<< "$exported" || { echo "FAIL: not exported: $name"; fail=1; }
done

count=$(grep -c . <<< "$exported" || true)
if [ $fail -ne 0 ]; then
  echo "check_exports: FAILED ($count names exported)"
  exit 1
fi
echo "check_exports: ok ($count names exported)"
