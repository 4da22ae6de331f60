#!/usr/bin/env bash
# demo.sh [CGI]: starts the demo servers with a freshly seeded mailbox and prints where to log in.
# Run again to restart from scratch; stop.sh demo (make demo-stop) stops everything.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
vk_profile demo
"$VK_SERVERS/start.sh" demo "${1:-}" >/dev/null
"$VK_SERVERS/seed.sh" demo
cat <<TEXT

VESKAL demo is running (Apache, Dovecot POP3 and Exim SMTP on 127.0.0.1 only).

  Open:            $VK_URL
  Mail host:       127.0.0.1   (POP3 port $VK_POP3_PORT, SMTP port $VK_SUBMISSION_PORT, set in VESKAL.ini)
  TLS:             the servers speak TLS with a private CA at $VK_TLS/ca.pem
                   POP3 STLS on $VK_POP3_PORT (no login before it), POP3S on $VK_POP3S_PORT;
                   SMTP submission with STARTTLS and AUTH on $VK_SUBMISSION_PORT, SMTPS on $VK_SMTPS_PORT,
                   plain SMTP without AUTH (mail in, like an MX) on $VK_SMTP_PORT
  Logins:          demo / demo         (mailbox with sample messages; the administrator)
                   alice / alice-pw    bob / bob-pw
  Mail to user@$VK_DOMAIN reaches that user; mail to any other domain lands in sink / sink-pw.

  Program and its files: $VK_CGI_DIR
  Server logs:           $VK_STATE/{apache/logs,dovecot,exim/log}
  Stop:                  make demo-stop
TEXT
