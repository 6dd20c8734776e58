#!/bin/sh
# Runs a command inside a private D-Bus session bus that has its own gnome-keyring Secret
# Service, whose "login" collection is created and unlocked with an empty password. Everything
# lives in a temporary folder (HOME, XDG folders) that is removed afterwards, so the user's
# own keyring is never touched.
#
# usage: with-gnome-keyring.sh <command> [arguments...]
set -eu

if [ "${TAVREMUL_INSIDE_KEYRING_SESSION:-}" != 1 ]; then
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/tavremul-keyring.XXXXXX")
    trap 'rm -rf "$tmp"' EXIT INT TERM
    mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/run"
    chmod 700 "$tmp/run"
    status=0
    env -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL -u DISPLAY -u WAYLAND_DISPLAY \
        HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" \
        XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run" \
        TAVREMUL_INSIDE_KEYRING_SESSION=1 \
        dbus-run-session -- "$0" "$@" || status=$?
    exit "$status"
fi

# Inside the session: start the daemon (it forks and stays until the bus goes away), then run
# the command. The password on standard input creates and unlocks the login keyring.
eval "$(printf 'tavremul' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
exec "$@"
