#!/usr/bin/env bash
# measure.sh [RUNS]: what decoding a request's encoded words costs in a fresh
# process: GMime 3, the program's own decoder (glibc iconv underneath), and the
# same program with no decoding at all. Prints median wall times of fresh
# processes (run in turn, so the machine's noise falls on all alike) and, when
# valgrind is there, callgrind's instruction counts of one run each (steady
# under load). Then the header vectors of the unit tests through GMime.
# Needs libgmime-3.0-dev; built here, not part of the CMake build.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
runs="${1:-300}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
cxx="g++ -std=c++20 -O2 -Wall -Wextra"
gmime_flags="$(pkg-config --cflags --libs gmime-3.0)"
$cxx -o "$out/none" "$here/none.cpp"
$cxx -I"$repo/src" -o "$out/own" "$here/own.cpp" "$repo/src/mime/encoded_words.cpp" "$repo/src/mime/charset.cpp" \
  "$repo/src/common/base64.cpp" "$repo/src/common/text.cpp"
# shellcheck disable=SC2086
$cxx -o "$out/gmime" "$here/gmime.cpp" $gmime_flags
# shellcheck disable=SC2086
$cxx -I"$repo/tests" -o "$out/vectors" "$here/gmime_vectors.cpp" $gmime_flags
$cxx -o "$out/spawn" "$here/spawn.cpp"

latin1='=?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?='
koi8='=?koi8-r?B?8NLJ18XU?='
# An inbox page's worth: 17 subjects in UTF-8, Latin-1, KOI8-R, ISO-2022-JP, ...
inbox="Re:_=?utf-8?Q?D=C3=A9jeuner?= $latin1 $koi8 =?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?= =?ISO-8859-2?Q?=A3=F3d=BC?="
inbox+=" =?iso-8859-7?B?xevr5+3p6tw=?= =?windows-1252?Q?=93quoted=94_=80?= =?UTF-8?B?8J+YgA==?= =?gb2312?B?xOO6ww==?="
inbox+=" =?UTF-8?B?R3LDvMOfZSDigJMg5pel5pys6KqeIM6VzrvOu863zr3Ouc66zqwg4oKsIPCfmIA=?= =?utf-8?q?=E2=82=AC_5?="
inbox+=" =?UTF-8?Q?Long_subject_part_one?= Plain_ASCII =?iso-8859-15?q?=A4uro?= =?utf-8?Q?a=5Fb?= $latin1 $koi8"

for p in none own gmime; do
  for w in "$latin1" "$koi8"; do printf '%-6s %-40s -> %s\n' "$p" "$w" "$("$out/$p" "$w")"; done
done
echo
"$out/spawn" "$runs" "none:$out/none $latin1" "own-latin1:$out/own $latin1" "own-koi8r:$out/own $koi8" \
  "own-inbox17:$out/own $inbox" "gmime-load:$out/gmime --load" "gmime-latin1:$out/gmime $latin1" \
  "gmime-koi8r:$out/gmime $koi8" "gmime-inbox17:$out/gmime $inbox"

if command -v valgrind >/dev/null; then
  echo
  for run in "none $latin1" "own $latin1" "own $koi8" "own $inbox" "gmime --load" "gmime $latin1" "gmime $koi8" \
             "gmime $inbox"; do
    read -r -a cmd <<<"$run"
    label="${cmd[0]} ${cmd[1]}"
    [ "${#cmd[@]}" -gt 2 ] && label="${cmd[0]} (17 subjects)"
    cmd[0]="$out/${cmd[0]}"
    valgrind --tool=callgrind --callgrind-out-file="$out/cg" "${cmd[@]}" >/dev/null 2>"$out/log"
    printf '%-48s %12s instructions\n' "$label" "$(sed -n 's/.*Collected : *//p' "$out/log")"
  done
fi
echo
"$out/vectors" "$repo/tests/data/mime/header_vectors.txt"
