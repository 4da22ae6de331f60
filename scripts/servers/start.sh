#!/usr/bin/env bash
# start.sh PROFILE [CGI]: (re)starts Dovecot, Exim and Apache of one profile on 127.0.0.1 with
# a fresh state directory, and installs a copy of the CGI program (default build/veskal.cgi).
# Whatever the profile ran before is stopped first, so a second run restarts cleanly.
# Prints the shell assignments of the profile's URL and ports on its last lines.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
[ "$(id -u)" -eq 0 ] || vk_die "run as root (the servers switch to their own users)"
vk_profile "${1:?usage: start.sh PROFILE [CGI]}"
cgi="${2:-$VK_REPO/build/veskal.cgi}"
[ -x "$cgi" ] || vk_die "no program at $cgi; run make build"

"$VK_SERVERS/stop.sh" "$VK_PROFILE" >/dev/null
# A start that fails half-way leaves nothing running.
trap 'st=$?; [ "$st" -eq 0 ] || "$VK_SERVERS/stop.sh" "$VK_PROFILE" >/dev/null 2>&1; exit "$st"' EXIT
for port in "$VK_HTTP_PORT" "$VK_POP3_PORT" "$VK_SMTP_PORT"; do
  vk_port_free "$port" || vk_die "port $port on 127.0.0.1 is taken by another program"
done

S="$VK_STATE"
rm -rf "$S" "$VK_RUN"
mkdir -p "$S"/{apache/run,apache/logs,www/htdocs/css,dovecot,exim/spool,exim/log,mail,tmp} "$VK_RUN"
chmod 755 "$S" "$S/www" "$S/www/htdocs"
mail_uid="$(id -u "$VK_MAIL_USER")"
mail_gid="$(id -g "$VK_MAIL_USER")"

# ---- mailboxes and users ---------------------------------------------------------------
: >"$S/dovecot/users"
: >"$S/exim/users"
for entry in "${VK_USERS[@]}"; do
  user="${entry%%:*}" pass="${entry#*:}"
  mkdir -p "$S/mail/$user/Maildir"/{cur,new,tmp}
  echo "$user:{PLAIN}$pass:$mail_uid:$mail_gid::$S/mail/$user::" >>"$S/dovecot/users"
  echo "$user: $user" >>"$S/exim/users"
done
chown -R "$VK_MAIL_USER:$VK_MAIL_USER" "$S/mail"
chmod 750 "$S/mail"
chmod 640 "$S/dovecot/users"
chgrp dovecot "$S/dovecot/users"

# ---- Dovecot: POP3 only, plaintext logins, no TLS, no failure delay ----------------------
cat >"$S/dovecot/dovecot.conf" <<CONF
protocols = pop3
listen = 127.0.0.1
base_dir = $VK_RUN
state_dir = $S/dovecot/state
instance_name = veskal-$VK_PROFILE
log_path = $S/dovecot/dovecot.log
info_log_path = $S/dovecot/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain login
# Every test logs in from 127.0.0.1; the default delay after a failure would slow them all.
auth_failure_delay = 0
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%n $S/dovecot/users
}
userdb {
  driver = passwd-file
  args = username_format=%n $S/dovecot/users
}
first_valid_uid = $mail_uid
last_valid_uid = $mail_uid
mail_location = maildir:~/Maildir
# RFC 1939 locking: a second session on the same mailbox is refused while the first is open.
pop3_lock_session = yes
pop3_uidl_format = %08Xu%08Xv
# One long-lived login process instead of a new one per connection: steadier timings.
service pop3-login {
  service_count = 0
  process_min_avail = 1
  inet_listener pop3 {
    address = 127.0.0.1
    port = $VK_POP3_PORT
  }
}
# No growing per-address penalty after failed logins either (tests fail logins on purpose).
service anvil {
  chroot =
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
CONF
mkdir -p "$S/dovecot/state"

# ---- Exim: accepts on 127.0.0.1 only, never looks a name up, delivers only locally -------
cat >"$S/exim/exim.conf" <<CONF
primary_hostname = mail.$VK_DOMAIN
qualify_domain = $VK_DOMAIN
domainlist local_domains = $VK_DOMAIN : localhost
spool_directory = $S/exim/spool
log_file_path = $S/exim/log/%slog
pid_file_path = $S/exim/exim.pid
local_interfaces = <; 127.0.0.1.$VK_SMTP_PORT
daemon_smtp_ports = $VK_SMTP_PORT
disable_ipv6 = true
keep_environment =
# No reverse look-up of clients, no HELO check, no ident call-back.
host_lookup =
helo_lookup_domains =
rfc1413_hosts =
rfc1413_query_timeout = 0s
tls_advertise_hosts =
never_users = root
message_size_limit = 64M
acl_smtp_rcpt = acl_rcpt
acl_smtp_data = acl_data
# Clients are all on this machine and the test runs are brief.
smtp_accept_max = 50
queue_run_max = 2

begin acl
acl_rcpt:
  deny    message = only 127.0.0.1 may send here
          !hosts = 127.0.0.1
  # An unknown user of our domain is refused at RCPT, as a real mail host would.
  require verify = recipient
  accept
acl_data:
  accept

begin routers
# Our domain: the named user's Maildir, or a bounce for an unknown user.
local_user:
  driver = accept
  domains = +local_domains
  local_parts = lsearch;$S/exim/users
  transport = maildir
# Every other domain: the "sink" mailbox. There is no DNS router, so nothing leaves.
sink:
  driver = accept
  domains = ! +local_domains
  transport = sink

begin transports
maildir:
  driver = appendfile
  directory = $S/mail/\${local_part_data}/Maildir
  maildir_format
  delivery_date_add
  envelope_to_add
  return_path_add
  user = $VK_MAIL_USER
  group = $VK_MAIL_USER
  mode = 0600
sink:
  driver = appendfile
  directory = $S/mail/sink/Maildir
  maildir_format
  delivery_date_add
  envelope_to_add
  return_path_add
  user = $VK_MAIL_USER
  group = $VK_MAIL_USER
  mode = 0600

begin retry
*  *  F,1m,10s
CONF
chown -R Debian-exim:Debian-exim "$S/exim/spool" "$S/exim/log"
chmod 644 "$S/exim/exim.conf" "$S/exim/users"

# ---- Apache: prefork + mod_cgi, only 127.0.0.1, the program in a directory it may write --
mods=/usr/lib/apache2/modules
cat >"$S/apache/httpd.conf" <<CONF
ServerRoot "$S/apache"
ServerName 127.0.0.1
Listen 127.0.0.1:$VK_HTTP_PORT
PidFile "$S/apache/run/httpd.pid"
DefaultRuntimeDir "$S/apache/run"
Mutex file:$S/apache/run default
ErrorLog "$S/apache/logs/error.log"
LogLevel warn
LogFormat "%h %t \"%r\" %>s %b %D" timed
CustomLog "$S/apache/logs/access.log" timed
LoadModule mpm_prefork_module $mods/mod_mpm_prefork.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule mime_module $mods/mod_mime.so
LoadModule alias_module $mods/mod_alias.so
LoadModule dir_module $mods/mod_dir.so
LoadModule cgi_module $mods/mod_cgi.so
User www-data
Group www-data
HostnameLookups Off
StartServers 2
MinSpareServers 2
MaxSpareServers 6
MaxRequestWorkers 32
KeepAlive On
Timeout 120
TypesConfig /etc/mime.types
DocumentRoot "$S/www/htdocs"
DirectoryIndex index.html
<Directory />
  AllowOverride None
  Require all denied
</Directory>
<Directory "$S/www/htdocs">
  Require all granted
</Directory>
ScriptAlias /cgi-bin/ "$VK_CGI_DIR/"
<Directory "$VK_CGI_DIR">
  Options +ExecCGI
  Require all granted
</Directory>
# The program's own data files sit beside it; none of them is for the browser.
<LocationMatch "^/cgi-bin/(?!veskal\.cgi$|hello\.cgi$)">
  Require all denied
</LocationMatch>
CONF

mkdir -p "$VK_CGI_DIR"
install -m 755 "$cgi" "$VK_CGI_DIR/veskal.cgi"
# The program reads these on its first request: the mail servers of this profile, logins
# only to them, and demo (on this mail host) as the administrator; the browser tests
# administer as bob, whose mailbox they may change.
admins="demo@127.0.0.1"
[ "$VK_PROFILE" = test ] && admins="demo@127.0.0.1 bob@127.0.0.1"
printf '[Config]\r\nSMTPServer=127.0.0.1\r\nSMTPPort=%s\r\nPOPPort=%s\r\nAllowedMailHosts=127.0.0.1\r\nAdmins=%s\r\n' \
  "$VK_SMTP_PORT" "$VK_POP3_PORT" "$admins" >"$VK_CGI_DIR/VESKAL.ini"
chown -R www-data:www-data "$VK_CGI_DIR"
chmod 755 "$VK_CGI_DIR"
for css in "$VK_REPO"/www/css/*.css; do
  [ -f "$css" ] && install -m 644 "$css" "$S/www/htdocs/css/"
done
cat >"$S/www/htdocs/index.html" <<HTML
<html><head><meta http-equiv="refresh" content="0; url=/cgi-bin/veskal.cgi"></head>
<body><a href="/cgi-bin/veskal.cgi">VESKAL</a></body></html>
HTML
echo "$S" >"$S/www/htdocs/instance.txt"

# ---- start, each with a bounded wait for readiness ---------------------------------------
dovecot -c "$S/dovecot/dovecot.conf" || vk_die "dovecot failed; see $S/dovecot/dovecot.log"
vk_wait_tcp "$VK_POP3_PORT" 30 dovecot
exim4 -C "$S/exim/exim.conf" -bd -q30s || vk_die "exim failed; see $S/exim/log/paniclog"
vk_wait_tcp "$VK_SMTP_PORT" 30 exim
apache2 -f "$S/apache/httpd.conf" -k start || vk_die "apache failed; see $S/apache/logs/error.log"
vk_wait_tcp "$VK_HTTP_PORT" 30 apache
# The port answering is not enough: it must be this instance serving this state directory.
for ((i = 0; i < 100; i++)); do
  [ "$(curl -s --max-time 2 "http://127.0.0.1:$VK_HTTP_PORT/instance.txt")" = "$S" ] && break
  sleep 0.1
done
[ "$i" -lt 100 ] || vk_die "apache on port $VK_HTTP_PORT does not serve $S"

cat <<VARS
VESKAL_URL=$VK_URL
VESKAL_STATE_DIR=$S
VESKAL_HTTP_PORT=$VK_HTTP_PORT
VESKAL_POP3_PORT=$VK_POP3_PORT
VESKAL_SMTP_PORT=$VK_SMTP_PORT
VARS
