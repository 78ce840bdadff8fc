#!/usr/bin/env bash
# The testbed from the shell: a wireless LAN of network namespaces.
#   testbed.sh up <run-id> <nhosts> [--plain] [--layout 'wlan0;eth0,wlan0;wlan0,wlan1;']
#   testbed.sh exec <run-id> <host> cmd...   (phy80211 shown for the host's wlan interfaces)
#   testbed.sh show <run-id>
#   testbed.sh down <run-id>                 (also sweeps what a killed run left)
# Run ids are 1-7 characters of [a-z0-9]. Without root it prints SKIP and exits 77.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
py=/usr/bin/python3
[ -x "$py" ] || py=python3
exec "$py" "$here/../node/torvo_testbed.py" "$@"
