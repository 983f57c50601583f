#!/bin/sh
# Install step of a stand-in update package: records that it ran and what it was given,
# replaces nothing and succeeds. The record goes to $QUORVEL_TEST_UPDATE_MARKER; when
# $QUORVEL_TEST_STOP_RECORD names a file, the record says whether it existed already.
marker=${QUORVEL_TEST_UPDATE_MARKER:?}
{
  printf 'install_dir=%s\n' "$1"
  printf 'QUORVEL_INSTALL_DIR=%s\n' "${QUORVEL_INSTALL_DIR:-}"
  if [ -n "${QUORVEL_TEST_STOP_RECORD:-}" ] && [ -e "$QUORVEL_TEST_STOP_RECORD" ]; then
    echo 'stopped_before=yes'
  else
    echo 'stopped_before=no'
  fi
} > "$marker.part" && mv -f "$marker.part" "$marker"
exit 0
