#!/usr/bin/env bash
# seed.sh PROFILE: delivers the sample messages to demo@veskal.test through the profile's Exim,
# so that they reach the Maildir by the same road as mail sent from the program, and waits
# until they have arrived. The large attachment is generated, not stored in the repository.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
vk_profile "${1:?usage: seed.sh PROFILE}"
box="$VK_STATE/mail/demo/Maildir"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# About 3 MB of CSV, base64-encoded: a message that arrives in many packets.
large="$work/05-large-attachment.eml"
{
  cat <<'HDR'
Message-ID: <export-7781@data.example.org>
Date: Thu, 21 Mar 2024 11:20:00 +0000
From: Data Export <export@data.example.org>
To: demo@veskal.test
Subject: Sensor export for Q1 (large attachment)
MIME-Version: 1.0
Content-Type: multipart/mixed; boundary="exp-b81d"

--exp-b81d
Content-Type: text/plain; charset=us-ascii

The quarterly sensor export is attached (sensors-q1.csv).

--exp-b81d
Content-Type: text/csv; name="sensors-q1.csv"
Content-Disposition: attachment; filename="sensors-q1.csv"
Content-Transfer-Encoding: base64

HDR
  awk 'BEGIN { print "timestamp,sensor,temperature_c,humidity_pct";
               for (i = 0; i < 70000; i++)
                 printf "2024-01-01T%02d:%02d:%02d,sensor-%02d,%.2f,%.1f\n",
                        int(i / 3600) % 24, int(i / 60) % 60, i % 60, i % 17,
                        12 + (i % 113) / 10, 40 + (i % 397) / 10 }' | base64 -w 76
  printf '\n--exp-b81d--\n'
} >"$large"

before="$(find "$box/new" "$box/cur" -type f | wc -l)"
count=0
for msg in "$VK_SERVERS"/samples/*.eml "$large"; do
  from="$(sed -n 's/^From:.*<\(.*\)>.*/\1/p' "$msg" | head -n1)"
  curl -sS --max-time 30 --url "smtp://127.0.0.1:$VK_SMTP_PORT" --mail-from "$from" \
       --mail-rcpt demo@veskal.test --upload-file "$msg" --crlf
  count=$((count + 1))
done
# Exim delivers right after accepting; allow it a bounded while.
for ((i = 0; i < 300; i++)); do
  [ "$(find "$box/new" "$box/cur" -type f | wc -l)" -ge $((before + count)) ] && exit 0
  sleep 0.1
done
vk_die "only $(find "$box/new" "$box/cur" -type f | wc -l) of $((before + count)) messages arrived in $box"
