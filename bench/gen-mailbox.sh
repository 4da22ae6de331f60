#!/usr/bin/env bash
# gen-mailbox.sh MAILDIR COUNT OWNER: writes COUNT messages of mixed size and shape straight
# into a Maildir (much faster than SMTP for thousands of messages), owned by OWNER.
set -euo pipefail
dir="${1:?usage: gen-mailbox.sh MAILDIR COUNT OWNER}" count="${2:?}" owner="${3:?}"
mkdir -p "$dir"/{cur,new,tmp}
awk -v dir="$dir" -v count="$count" 'BEGIN {
  srand(7)
  split("Weekly report|Re: budget|Meeting notes|Invoice|Holiday photos|Build failed|Fwd: contract|Question about the API", subj, "|")
  for (i = 1; i <= count; i++) {
    f = sprintf("%s/cur/%010d.M%dP1.bench:2,S", dir, 1700000000 + i, i)
    printf "Message-ID: <bench-%d@veskal.test>\n", i > f
    printf "Date: Mon, %d Jan 2024 %02d:%02d:00 +0000\n", 1 + i % 28, i % 24, i % 60 > f
    printf "From: Sender %d <sender%d@example.org>\n", i % 37, i % 37 > f
    printf "To: bench@veskal.test\n" > f
    printf "Subject: %s #%d\n", subj[1 + i % 8], i > f
    printf "MIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n\n" > f
    lines = 5 + (i * 7919) % 200            # 5 to 204 lines: a few hundred bytes to ~15 KB
    for (l = 0; l < lines; l++)
      printf "Line %d of message %d: the quick brown fox jumps over the lazy dog.\n", l, i > f
    close(f)
  }
}'
chown -R "$owner:$owner" "$dir"
