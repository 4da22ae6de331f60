#!/usr/bin/env bash
# cluster-demo.sh [CGI]: the demo on two web hosts behind HAProxy, with Redis for the shared
# state and a freshly seeded mailbox; prints where to log in. Run again to restart from scratch;
# cluster.sh stop cluster (make cluster-demo-stop) stops everything.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
vk_profile cluster
vars="$("$VK_SERVERS/cluster.sh" start cluster "${1:-}")"
"$VK_SERVERS/seed.sh" cluster
value() { sed -n "s/^$1=//p" <<<"$vars"; }
read -r host_a host_b <<<"$(value VESKAL_HOST_URLS)"
read -r dir_a dir_b <<<"$(value VESKAL_HOST_DIRS)"
cat <<TEXT

VESKAL cluster demo is running (all on 127.0.0.1 only).

  Open:            $VK_URL
                   HAProxy, round robin over two Apache hosts, each with its own program directory:
  Host a:          $host_a   ($dir_a)
  Host b:          $host_b   ($dir_b)
  State store:     Redis on 127.0.0.1:$(value VESKAL_REDIS_PORT) (StateStore in both hosts' VESKAL.ini)
  Event log:       LogTarget=$(value VESKAL_LOG_TARGET)$([ "$(value VESKAL_LOG_TARGET)" = file ] && echo " (no syslog socket here: each host writes its own VESKAL.csv)")
  Mail:            Dovecot POP3 on $VK_POP3_PORT, Exim submission on $VK_SUBMISSION_PORT, shared by both hosts
  Logins:          demo / demo         (mailbox with sample messages)
                   alice / alice-pw    bob / bob-pw
  Every response names its host in the X-Backend header.
  Stop:            make cluster-demo-stop
TEXT
