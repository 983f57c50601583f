#!/bin/sh
# Install step of a stand-in update package that fails: records that it ran (see
# fake_install_ok.sh), replaces nothing and exits 1.
marker=${QUORVEL_TEST_UPDATE_MARKER:?}
printf 'install_dir=%s\nfailed=yes\n' "$1" > "$marker.part" && mv -f "$marker.part" "$marker"
exit 1
