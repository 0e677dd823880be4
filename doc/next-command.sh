#!/bin/sh
# A next-command for torvane: songs in name order, round and round, with a
# jingle as every third track, the jingles in turn.
#
#   torvane radio.example.org:8000/live PASSWORD --next-command /etc/torvane/next-command.sh
#
# torvane runs it with no shell around it, in its own folder, with standard
# input empty and only PATH, TORVANE_STATION, TORVANE_PREVIOUS and (under a
# unit with StateDirectory=, as torvane@.service) STATE_DIRECTORY in its
# environment. It keeps its counter, one per station, in $STATE_DIRECTORY
# (/var/lib/torvane under the template unit, whose /etc is read-only), else
# beside itself. The
# first line it prints is the next file, the second (if any) its title; an
# empty line or a status other than 0 means nothing to play now. What it
# prints on standard error shows in torvane's output.
set -eu
songs=/srv/radio/music
jingles=/srv/radio/jingles

# systemd may name several folders, between colons: the first is the unit's.
state=${STATE_DIRECTORY:-.}
state=${state%%:*}
station=$(printf '%s' "${TORVANE_STATION:-}" | tr -c 'A-Za-z0-9._-' '_')
counter="$state/next-command${station:+-$station}.counter"
n=$(cat "$counter" 2>/dev/null || echo 0)
echo $((n + 1)) >"$counter.new"
mv "$counter.new" "$counter"

# The k-th MP3 file of folder $1, counting from 0, round and round.
pick() {
  k=$2
  set -- "$1"/*.mp3
  if [ ! -e "$1" ]; then
    echo "no MP3 file in $(dirname "$1")" >&2
    exit 1
  fi
  shift $((k % $#))
  echo "$1"
}

if [ $((n % 3)) -eq 2 ]; then
  pick "$jingles" $((n / 3))
  echo "Radio Example - you are listening"
else
  pick "$songs" $((n - (n + 1) / 3))
fi
