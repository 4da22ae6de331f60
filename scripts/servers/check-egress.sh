#!/usr/bin/env bash
# check-egress.sh: runs the test servers under strace from start to stop, drives them (mail
# in over SMTP, out to a foreign domain, POP3 session, pages from Apache) and lists every
# network address any of their processes connected or sent to. Fails when one of them is
# not 127.0.0.1 (which would include any DNS look-up). A one-off check, not part of make test.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
command -v strace >/dev/null || DEBIAN_FRONTEND=noninteractive apt-get install -y -qq strace >/dev/null
vk_profile test
log="$(mktemp)"
trap 'rm -f "$log"' EXIT

workload() {
  "$VK_SERVERS/pop3-probe.sh" test >/dev/null
  curl -s -o /dev/null "$VESKAL_URL"
  curl -s -o /dev/null "$VESKAL_URL?action=nothing"
  printf 'From: demo@%s\nTo: someone@example.com\nSubject: out\n\nbody\n' "$VK_DOMAIN" |
    curl -sS --url "smtp://127.0.0.1:$VESKAL_SMTP_PORT" --mail-from "demo@$VK_DOMAIN" \
         --mail-rcpt someone@example.com --mail-rcpt nobody@nowhere.invalid --upload-file - --crlf
  sleep 2   # let Exim finish the deliveries it started
}
export -f workload
export VK_SERVERS VK_DOMAIN

strace -f -qq -e trace=connect,sendto,sendmsg -o "$log" \
  "$VK_SERVERS/with-servers.sh" test --seed -- bash -c workload

echo "processes traced: $(cut -d' ' -f1 "$log" | sort -u | wc -l); calls: $(wc -l <"$log")"
echo "inet addresses used (port: count):"
grep -o 'sin6\?_port=htons([0-9]*), [a-z_]*=inet_[a-z]*([A-Z0-9_, ]*"[^"]*"' "$log" |
  sed 's/sin6\?_port=htons(\([0-9]*\)).*"\([^"]*\)"/\2 port \1/' | sort | uniq -c
echo "unix sockets used:"
grep -o 'sun_path="[^"]*"' "$log" | sort | uniq -c
# getaddrinfo() sorts its answers by connecting a UDP socket to each, which sends nothing;
# for the wildcard address that shows as a connect to 0.0.0.0 or :: with port 0.
others() {
  grep -E 'inet_(addr|pton)\(' "$log" | grep -v '"127\.0\.0\.1"' |
    grep -v -E 'port=htons\(0\), .*"(0\.0\.0\.0|::)"' || true
}
if [ -n "$(others)" ]; then
  echo "FAIL: connections or datagrams to addresses other than 127.0.0.1:" >&2
  others | head -20 >&2
  exit 1
fi
echo "OK: nothing but 127.0.0.1"
