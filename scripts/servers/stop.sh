#!/usr/bin/env bash
# stop.sh PROFILE: stops the Apache, Exim and Dovecot that start.sh started for PROFILE.
# Leaves the state directory in place so that the logs can still be read.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
vk_profile "${1:?usage: stop.sh PROFILE}"
vk_stop_pid "$VK_STATE/apache/run/httpd.pid" /usr/sbin/apache2
vk_stop_pid "$VK_STATE/exim/exim.pid" /usr/sbin/exim4
vk_stop_pid "$VK_RUN/master.pid" /usr/sbin/dovecot
echo "stopped $VK_PROFILE servers"
