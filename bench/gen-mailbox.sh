#!/usr/bin/env bash
# gen-mailbox.sh MAILDIR COUNT OWNER [encoded]: writes COUNT messages of mixed size and shape
# straight into a Maildir (much faster than SMTP for thousands of messages), owned by OWNER.
# With "encoded", subjects and sender names are written the way international mail writes
# them: RFC 2047 words in many charsets (one folded, one split inside a UTF-8 character) and a
# few raw UTF-8 headers; any 17 messages in a row hold all seventeen subjects.
set -euo pipefail
dir="${1:?usage: gen-mailbox.sh MAILDIR COUNT OWNER [encoded]}" count="${2:?}" owner="${3:?}"
encoded=0
case "${4:-}" in
  "") ;;
  encoded) encoded=1 ;;
  *) echo "gen-mailbox.sh: unknown header style '$4' (encoded)" >&2; exit 2 ;;
esac
mkdir -p "$dir"/{cur,new,tmp}
awk -v dir="$dir" -v count="$count" -v encoded="$encoded" 'BEGIN {
  srand(7)
  split("Weekly report|Re: budget|Meeting notes|Invoice|Holiday photos|Build failed|Fwd: contract|Question about the API", subj, "|")
  nsubj = 8
  if (encoded) {
    nsubj = split("=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=" \
      "|Re: =?utf-8?Q?D=C3=A9jeuner?= =?iso-8859-1?q?_=E0_midi?= tomorrow?" \
      "|=?UTF-8?B?UHJlaXNsaXN0ZSAyMDI0IOKAkyBBbmdlYm90IMO8YmVyIDUwMCDi?=\n =?UTF-8?B?gqwgZsO8ciBkYXMgZ2FuemUgVGVhbQ==?=" \
      "|=?koi8-r?B?8NLJ18XUIMnaIO3P08vX2Q==?=" \
      "|=?ISO-2022-JP?B?GyRCMnE1RCRONUQ7dk8/JEskRCQkJEYbKEI=?=" \
      "|=?ISO-8859-2?Q?P=F8=EDjezd_do_Brna?=" \
      "|=?iso-8859-7?B?yuHr5+zd8eEg4fD8IPTn7SDB6N7t4Q==?=" \
      "|=?windows-1252?Q?=93Angebot=94_=96_caf=E9_cr=E8me?=" \
      "|=?UTF-8?B?U29tbWVyZmVzdCDwn46JIGpldHp0IGFubWVsZGVuIPCfmIA=?=" \
      "|Fwd: =?ISO-8859-1?Q?R=E9sum=E9_et_r=E9ponse?=" \
      "|=?GB2312?B?u+HS6c2o1qqjus/C1tzSu8nPzufKrrXj?=" \
      "|=?EUC-KR?B?yLjAxyC+yLO7?=" \
      "|=?Shift_JIS?B?gqiSbYLngrmBRoNWg1iDZYOAlduO5w==?=" \
      "|Gr\303\274\303\237e \342\200\223 \346\227\245\346\234\254\350\252\236" \
      "|=?windows-1251?B?zvL3uPIg5+Ag7ODp?=" \
      "|=?iso-8859-15?Q?Preis_20_=A4?=" \
      "|Weekly report", subj, "|")
    nname = split("=?UTF-8?Q?Andr=C3=A9_Dupont?=|=?KOI8-R?B?6dfBziDwxdTSz9c=?=" \
      "|=?iso-2022-jp?B?GyRCRURDZkJATzobKEI=?=|=?ISO-8859-2?Q?Nov=E1kov=E1=2C_Jana?=|\"Doe, Jane\"" \
      "|J\303\274rgen Gro\303\237|=?utf-8?B?Wm/DqyDwn5iA?=|=?GB2312?B?1cXOsA==?=" \
      "|=?windows-1252?Q?Fran=E7ois_M=FCller?=", name, "|")
  }
  for (i = 1; i <= count; i++) {
    f = sprintf("%s/cur/%010d.M%dP1.bench:2,S", dir, 1700000000 + i, i)
    printf "Message-ID: <bench-%d@veskal.test>\n", i > f
    printf "Date: Mon, %d Jan 2024 %02d:%02d:00 +0000\n", 1 + i % 28, i % 24, i % 60 > f
    if (encoded)
      printf "From: %s <sender%d@example.org>\n", name[1 + i % nname], i % 37 > f
    else
      printf "From: Sender %d <sender%d@example.org>\n", i % 37, i % 37 > f
    printf "To: bench@veskal.test\n" > f
    if (encoded)
      printf "Subject: %s\n", subj[1 + i % nsubj] > f
    else
      printf "Subject: %s #%d\n", subj[1 + i % nsubj], i > f
    printf "MIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n\n" > f
    lines = 5 + (i * 7919) % 200            # 5 to 204 lines: a few hundred bytes to ~15 KB
    for (l = 0; l < lines; l++)
      printf "Line %d of message %d: the quick brown fox jumps over the lazy dog.\n", l, i > f
    close(f)
  }
}'
chown -R "$owner:$owner" "$dir"
