#!/bin/sh
# Makes the nine alert clips from spoken words. The clips are committed, so
# the build never needs these speech tools; run this only to change a clip.
# Needs: espeak-ng, sox, lame (Debian packages of the same names).
#
# Every clip comes out as MPEG-1 Layer III, 44.1 kHz, mono, 128 kbit/s and
# shorter than 1.1 s: the countdown plays the four clips back to back, so a
# long clip would drag the alert past the moment it announces.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for tool in espeak-ng sox lame; do
  command -v "$tool" >/dev/null 2>&1 || { echo "make-clips: $tool not found" >&2; exit 1; }
done

# key:words:length. The countdown words are padded with silence to a steady
# beat, so "three, two, one" keeps time; the buff names end with the word.
clips='three:three:0.9
two:two:0.9
one:one:0.9
bfo:overture
fate:fate
hamster:hamster
march:march
powerpot:potion
viv:vivace'

echo "$clips" | while IFS=: read -r key words beat; do
  # A fast voice keeps even the longer words well inside the limit.
  espeak-ng -v en -s 210 -w "$work/$key-raw.wav" "$words"
  # Strip the silence the voice leaves around the word, make it 44.1 kHz mono,
  # fade both ends so a clip never clicks against the next one, keep a little
  # headroom for mixing, and cap it at 1.0 s (the encoder adds its padding).
  sox "$work/$key-raw.wav" -r 44100 -c 1 -b 16 "$work/$key.wav" \
    silence 1 0.01 0.5% reverse silence 1 0.01 0.5% fade t 0.02 reverse \
    fade t 0.005 gain -n -3 pad 0 1 trim 0 "${beat:-1.0}" 2>/dev/null
  if [ -z "$beat" ]; then
    # The buff clips end where the word ends, not at the padded length.
    sox "$work/$key.wav" "$work/$key-t.wav" reverse silence 1 0.001 0.1% reverse
    mv "$work/$key-t.wav" "$work/$key.wav"
  fi
  lame --quiet -m m -b 128 --cbr --resample 44.1 --noreplaygain \
    "$work/$key.wav" "$here/$key.mp3"
done

for f in "$here"/*.mp3; do
  # Decode to count the real length; the header estimate assumes a full file.
  printf '%s %s s\n' "$(basename "$f")" "$(sox "$f" -n stat 2>&1 | sed -n 's/^Length (seconds): *//p')"
done
