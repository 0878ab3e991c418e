#!/usr/bin/env bash
# The operator's guide (docs/operations.md) and the firewall of the IEC 104 page done as written,
# against a private MariaDB and RabbitMQ and the real daemon: the database and broker set-up, the
# configuration, the unit, the start, the lines to alert on during a database outage, rotating
# the token key, the standby check, the backup and both restores. Commands are taken from the
# pages' tagged blocks; only where the servers are (hosts, ports, directories) is put in, and
# sudo, systemctl and the passwords the prompts would ask for are played by this script.
#
#   operations_doc.sh SOURCE_DIR DAEMON
set -uo pipefail

src=$(readlink -f "$1")
daemon_bin=$(readlink -f "$2")
page=$src/docs/operations.md
iec_page=$src/docs/iec104.md
services=$src/tests/support/services.sh
work=$(mktemp -d "${STROVA_TMP:-/tmp}/stops.XXXXXX")
state=$work/services
daemon_pid=

fail() {
    echo "FAIL: $*" >&2
    if [ -d "$work/log/driver_strova5" ]; then
        echo "--- daemon log (last lines)" >&2
        cat "$work"/log/driver_strova5/*.log 2>/dev/null | tail -40 >&2
    fi
    exit 1
}
cleanup() {
    if [ -n "$daemon_pid" ] && kill -0 "$daemon_pid" 2>/dev/null; then
        kill -TERM "$daemon_pid"
        # A daemon stopped during an outage waits for the database to take its rows: a failed
        # step may leave it there, and the services must still be stopped.
        for _ in $(seq 100); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.2; done
        kill -KILL "$daemon_pid" 2>/dev/null
        wait "$daemon_pid" 2>/dev/null
    fi
    "$services" stop "$state" >/dev/null 2>&1
    rm -rf "$work"
}
trap cleanup EXIT

# Polls `condition` (a shell command) every 0.2 s for at most `seconds`.
wait_for() {
    local seconds=$1
    shift
    local tries=$((seconds * 5))
    while [ $tries -gt 0 ]; do
        if eval "$*" >/dev/null 2>&1; then return 0; fi
        sleep 0.2
        tries=$((tries - 1))
    done
    return 1
}

# The block of `page` whose fence reads ```LANG TAG, without the block's own indentation.
block() {
    awk -v tag="$2" '
        match($0, /^ *```/) {
            if (open) { open = 0; inside = 0; next }
            open = 1
            split(substr($0, RLENGTH + 1), words, " ")
            if (words[2] == tag) { inside = 1; found = 1; indent = RLENGTH - 3 }
            next
        }
        inside { print substr($0, indent + 1) }
        END { exit found ? 0 : 1 }' "$1" || fail "no block $2 in $1"
}

# Free on every address: the daemon listens on all of them, and other tests' clients hold
# ephemeral ports on 127.0.0.2 and up.
free_port() { "$services" free-port; }

"$services" start "$state" all >"$work/services.out" 2>&1 || { cat "$work/services.out" >&2; fail "no services"; }
# shellcheck disable=SC1091
. "$state/services.env"
api_port=$(free_port)
cd "$work" || fail "no work directory"

# Where this run's servers and files are, in place of the page's names for them.
place() {
    sed -e "s#DBHOST#127.0.0.1#g" \
        -e "s#BROKER:5672#127.0.0.1:$STROVA_AMQP_PORT#g" \
        -e "s#\"port\": 3306#\"port\": $STROVA_MYSQL_PORT#" \
        -e "s#\"port\": 10022#\"port\": $api_port#" \
        -e "s#10\.20\.0\.5#127.0.0.1#g" \
        -e "s#/opt/driver_strova5#$work/opt/driver_strova5#g" \
        -e "s#/etc/driver_strova5#$work/etc/driver_strova5#g" \
        -e "s#/var/log/driver_strova5#$work/log/driver_strova5#g"
}
# Runs a block in this shell (its systemctl lines start and stop this script's daemon), stopping
# at the first command that fails.
run_block() {
    local text
    text=$(block "$page" "$1" | place) || exit 1
    trap 'fail "block '"$1"': $BASH_COMMAND"' ERR
    eval "$text"
    trap - ERR
}

# The page's prompts and tools. "sudo mariadb" is the server's administrator; "-p" is the
# password the page gave the user.
db_pass=$(block "$page" db-create | sed -n "s/.*IDENTIFIED BY '\([^']*\)'.*/\1/p")
[ -n "$db_pass" ] || fail "no password in db-create"
sudo() {
    [ "$1" = -u ] && shift 2
    "$@"
}
db_tool() {
    local tool=$1 user=
    shift
    local args=()
    while [ $# -gt 0 ]; do
        case $1 in
        -p) args+=("-p$db_pass") ;;
        -u) user=$2; args+=(-u "$2"); shift ;;
        *) args+=("$1") ;;
        esac
        shift
    done
    [ -n "$user" ] || args=(-uroot -h127.0.0.1 "${args[@]}")
    command "$tool" --no-defaults --protocol=tcp -P"$STROVA_MYSQL_PORT" "${args[@]}"
}
mariadb() { db_tool mariadb "$@"; }
mariadb-dump() { db_tool mariadb-dump "$@"; }
rabbitmqctl() { "$services" rabbitmqctl "$state" "$@"; }
admin_sql() { command mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"$STROVA_MYSQL_PORT" -uroot -N -e "$1" strova5; }
logs() { cat "$work"/log/driver_strova5/driver_strova5___*.log 2>/dev/null; }

start_cmd=$(block "$page" start-check | place)
daemon_start() {
    local files
    files=$(ls "$work"/log/driver_strova5/ 2>/dev/null | wc -l)
    (
        sudo() {
            [ "$1" = -u ] && shift 2
            exec "$@"
        }
        cd "$work/opt/driver_strova5" && eval "$start_cmd"
    ) >"$work/daemon.out" 2>&1 &
    daemon_pid=$!
    # Each start begins a log file of its own; "http created" in it is the start done.
    wait_for 30 "[ \$(ls $work/log/driver_strova5/ | wc -l) -gt $files ] && grep -q 'http created' \$(ls -t $work/log/driver_strova5/*.log | head -1)" ||
        fail "the daemon did not start: $(cat "$work/daemon.out")"
}
daemon_stop() {
    kill -TERM "$daemon_pid"
    wait "$daemon_pid"
    local rc=$?
    daemon_pid=
    [ $rc -eq 0 ] || fail "the daemon ended with $rc at a stop"
    # The log file says the quit and its cause, and ends with the stop.
    local newest
    newest=$(ls -t "$work"/log/driver_strova5/*.log | head -1)
    grep -q 'quit the application (user request signal = 15)' "$newest" || fail "no quit line in $newest"
    tail -n 1 "$newest" | grep -q 'driver_strova5 stopped, exit code 0' ||
        fail "the log does not end with the stop: $(tail -n 3 "$newest")"
}
systemctl() {
    case "$*" in
    "start driver_strova5") daemon_start ;;
    "stop driver_strova5") daemon_stop ;;
    "restart driver_strova5") daemon_stop && daemon_start ;;
    *) fail "systemctl $*: not played by this script" ;;
    esac
}
token() { # role, key
    echo "{\"key\": \"$2\", \"payload\": {\"exp\": $(($(date +%s) + 3600)), \"claims\": {\"driver-strova5\": {\"$1\": 1}}}}" |
        /usr/bin/python3 "$src/tests/support/mint_token.py"
}
api() { curl -s "$@"; }
as_network_server() { # publishes uplinks into the page's queue, as the radio network server would
    /usr/bin/python3 "$src/tests/support/amqp_peer.py" \
        "amqp://$STROVA_AMQP_USER:$STROVA_AMQP_PASS@127.0.0.1:$STROVA_AMQP_PORT/%2Fstrova5" publish radio_ul "$@"
}
uplink() { # modem, time
    printf '{"msg_type":"ul_app","modem_id":%s,"payload":"320200000004D2","station_id":1,"rssi":-95,"time_detected":%s}' "$1" "$2"
}
queue_messages() { rabbitmqctl list_queues -p /strova5 -q name messages 2>/dev/null | awk -v q="$1" '$1 == q { print $2 }'; }

echo "== database and broker set-up"
block "$page" db-create | place | mariadb || fail "db-create"
ln -s "$src/sql" "$work/sql"
run_block db-schema
[ "$(admin_sql 'SHOW TABLES' | wc -l)" -ge 5 ] || fail "no tables after db-schema"
run_block broker-setup
wait_for 10 "rabbitmqctl list_bindings -p /strova5 -q | grep -q 'radio_dl.*radio_network_dl.*api.ostrel'" ||
    fail "no binding of radio_network_dl"
run_block broker-capture
wait_for 10 "rabbitmqctl list_bindings -p /strova5 -q | grep -q 'radio_dl.*strova_dl_capture'" ||
    fail "no binding of strova_dl_capture"
# The network server's account publishes the uplinks.
rabbitmqctl set_permissions -p /strova5 "$STROVA_AMQP_USER" '.*' '.*' '.*' >/dev/null || fail "no network server's user"

echo "== configuration, unit, start"
mkdir -p "$work/etc/driver_strova5" "$work/opt/driver_strova5" "$work/log/driver_strova5" "$work/unit"
block "$page" ops-config | place >"$work/etc/driver_strova5/driver_strova5.json"
/usr/bin/python3 -m json.tool "$work/etc/driver_strova5/driver_strova5.json" >/dev/null || fail "ops-config is no JSON"
cp "$daemon_bin" "$work/opt/driver_strova5/driver_strova5"
block "$page" unit | place >"$work/unit/driver_strova5.service"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify "$work/unit/driver_strova5.service" >"$work/verify.out" 2>&1 ||
        fail "systemd-analyze verify: $(cat "$work/verify.out")"
    [ ! -s "$work/verify.out" ] || fail "systemd-analyze verify: $(cat "$work/verify.out")"
else
    echo "NOTE: systemd-analyze is not installed (package systemd): the unit was not verified"
fi

systemctl start driver_strova5
wait_for 20 "logs | grep -q 'Rabbit consume'" || fail "no uplink consumer"
# The retention the page configures is the one that runs.
logs | grep '(Ntc)' | grep -q 'retention every 3600000 ms: .* (hour 90, day 730, month 1825, event 365 days)' ||
    fail "the retention of ops-config is not in force: $(logs | grep retention)"
block "$page" db-revoke | place | mariadb || fail "db-revoke"

t=$(($(date +%s) - 60))
as_network_server "$(uplink 4001 $t)" || fail "uplink not published"
wait_for 20 "[ \"\$(admin_sql 'SELECT COUNT(*) FROM modems_data')\" = 1 ]" || fail "the uplink was not stored"
# A command needing no right reaches the network server's queue and the capture queue.
sent=$(api "http://127.0.0.1:$api_port/api/cmd/send?modem=4001&code=94.7.0")
cmd_id=$(echo "$sent" | sed -n 's/^{"cmd_id":{"4001":\([0-9]*\)}}$/\1/p')
[ -n "$cmd_id" ] || fail "cmd/send answered: $sent"
# A second current-values request within ts_req_curr_last is dropped, for any modem (API page).
again=$(api "http://127.0.0.1:$api_port/api/cmd/send?modem=4002&code=94.7.0")
[ "$again" = '{"cmd_id":{}}' ] || fail "a repeated 94.7.0 answered: $again"
captured() {
    /usr/bin/python3 "$src/tests/support/amqp_peer.py" \
        "amqp://$STROVA_AMQP_USER:$STROVA_AMQP_PASS@127.0.0.1:$STROVA_AMQP_PORT/%2Fstrova5" drain strova_dl_capture
}
wait_for 20 "captured | grep -q 'drvStrova5_${cmd_id}[^0-9]'" || fail "the command's downlink was not captured"
[ "$(queue_messages radio_network_dl)" -ge 1 ] || fail "nothing in the network server's queue"

echo "== standby check while the daemon runs"
out=$(eval "$(block "$page" standby-check | place)")
echo "$out" | grep -q radio_ul || fail "standby-check shows no consumer of radio_ul: $out"
echo "$out" | grep -q 127.0.0.1 || fail "standby-check shows no connection of strova5: $out"

echo "== a database outage: the lines to alert on, an empty report"
key=$(sed -n 's/.*"jwt_key": "\([^"]*\)".*/\1/p' "$work/etc/driver_strova5/driver_strova5.json")
user_token=$(token user "$key")
[ "$(api -b "TARVIK_JWT=$user_token" "http://127.0.0.1:$api_port/api/report/list")" = "[4001]" ] ||
    fail "report/list before the outage"
"$services" mysql-stop "$state" || fail "mysql-stop"
as_network_server "$(uplink 4002 $t)"
wait_for 40 "logs | grep -q 'database not reachable'" || fail "no 'database not reachable' line"
# The database does not answer: the report is refused (once the list read before the outage is no
# longer shared), never answered as if nothing were stored, and the log says so: which statement
# failed, that the main thread sends none, or, once the outage is known, the report's refusal.
wait_for 20 "[ \"\$(api -b 'TARVIK_JWT=$user_token' 'http://127.0.0.1:$api_port/api/report/list')\" = '{\"error\":\"database not answering\"}' ]" ||
    fail "report/list during the outage is not refused"
logs | grep -q -E '\(Exc\).*(SELECT modem_id FROM modems_data|main thread sends no statement)|report list refused \(503\): database not answering' ||
    fail "no log line of the report statement not answered"
alerts=$(eval "$(block "$page" log-alerts | place)")
echo "$alerts" | grep -q 'database not reachable' || fail "log-alerts does not find the outage: $alerts"
# The first start on the empty database said where numbering starts, at Ntc, and is no alert.
logs | grep '(Ntc)' | grep -q 'command numbering starts at' || fail "no Ntc line on where numbering starts"
echo "$alerts" | grep -q 'numbering' && fail "log-alerts takes the numbering's start for an alert: $alerts"
"$services" mysql-start "$state" || fail "mysql-start"
wait_for 40 "[ \"\$(admin_sql 'SELECT COUNT(*) FROM modems_data')\" = 2 ]" || fail "the waiting row was not written"

echo "== rotating jwt_key"
new_key=$(head -c 32 /dev/urandom | base64)
/usr/bin/python3 - "$work/etc/driver_strova5/driver_strova5.json" "$new_key" <<'EOF'
import json, sys
cfg = json.load(open(sys.argv[1]))
cfg["api"]["jwt_key"] = sys.argv[2]
json.dump(cfg, open(sys.argv[1], "w"))
EOF
# The first report after the outage may come before the daemon has seen the database back.
wait_for 10 "[ \"\$(api -b 'TARVIK_JWT=$user_token' 'http://127.0.0.1:$api_port/api/report/list')\" = '[4001,4002]' ]" ||
    fail "the old key stopped working before the restart"
systemctl restart driver_strova5
[ -z "$(api -b "TARVIK_JWT=$user_token" "http://127.0.0.1:$api_port/api/report/list")" ] ||
    fail "a token of the old key still works after the restart"
[ "$(api -b "TARVIK_JWT=$(token user "$new_key")" "http://127.0.0.1:$api_port/api/report/list")" = "[4001,4002]" ] ||
    fail "a token of the new key does not work"

echo "== backup and restore"
run_block backup
grep -q 'INSERT INTO `modems_data`' "$work/strova5.sql" || fail "the dump holds no readings"
# A command numbered after the dump: the restored daemon must never give its number again.
cmd_id_of() { sed -n 's/^{"cmd_id":{"4001":\([0-9]*\)}}$/\1/p'; }
after_dump=$(api "http://127.0.0.1:$api_port/api/cmd/send?modem=4001&code=display&value=1" | cmd_id_of)
[ -n "$after_dump" ] || fail "no command after the dump"
dumped_mark=$(sed -n "s/.*('cmd_numbered_to',\([0-9]*\)).*/\1/p" "$work/strova5.sql")
[ -n "$dumped_mark" ] || fail "the dump holds no command number mark"
grep -q '"radio_dl"' "$work/strova5-broker.json" || fail "the broker's export holds no exchange"
# The daemon's own user cannot restore.
denied=$(mariadb -h 127.0.0.1 -u strova5 -p strova5 <strova5.sql 2>&1)
echo "$denied" | grep -q 'DROP command denied' || fail "a restore as strova5 did not fail as the page says: $denied"
admin_sql "DELETE FROM modems_data"
run_block db-restore
[ "$(admin_sql 'SELECT COUNT(*) FROM modems_data')" = 2 ] || fail "the restore did not bring the readings back"
[ -n "$daemon_pid" ] || fail "no daemon after db-restore"
mark=$(admin_sql "SELECT value FROM driver_state WHERE name = 'cmd_numbered_to'")
[ "$mark" -ge $((dumped_mark + 100000000)) ] || fail "the mark is $mark after the restore, the dump's was $dumped_mark"
restored=$(api "http://127.0.0.1:$api_port/api/cmd/send?modem=4001&code=display&value=2" | cmd_id_of)
[ -n "$restored" ] && [ "$restored" -gt "$after_dump" ] ||
    fail "after the restore command $restored, after the dump $after_dump: a number given again"

echo "== standby check with the daemon stopped"
systemctl stop driver_strova5
wait_for 10 "[ -z \"\$(admin_sql \"SELECT id FROM information_schema.PROCESSLIST WHERE user = 'strova5'\")\" ]" ||
    fail "connections of strova5 stay after the stop"
out=$(eval "$(block "$page" standby-check | place)")
echo "$out" | grep -q radio_ul && fail "standby-check shows a consumer after the stop: $out"
echo "$out" | grep -q 127.0.0.1 && fail "standby-check shows a connection after the stop: $out"

echo "== the broker restored onto a node that lost its definitions"
rabbitmqctl delete_vhost /strova5 >/dev/null && rabbitmqctl delete_user strova5 >/dev/null || fail "broker not emptied"
run_block broker-restore
wait_for 10 "rabbitmqctl list_bindings -p /strova5 -q | grep -q 'radio_dl.*radio_network_dl.*api.ostrel'" ||
    fail "broker-restore did not bring the binding back"
systemctl start driver_strova5
# The user's password came back with its hash: the daemon logs in again.
wait_for 20 "logs | grep -q 'Rabbit consume'" || fail "the daemon does not consume after broker-restore"
systemctl stop driver_strova5

echo "== the IEC 104 page's query of the addresses that answer after a restart"
# Modem 4001 sent hour values only (0x32): its address is the one that waits for an uplink.
admin_sql "INSERT INTO modems_iec104 (iec_id, modem_id) VALUES (101, 4001)"
rebuilt=$(block "$iec_page" rebuilt | mariadb -h 127.0.0.1 -u strova5 -p strova5) || fail "rebuilt query"
[ "$(echo "$rebuilt" | tail -1 | tr '\t' ' ')" = "101 4001 NULL" ] || fail "rebuilt query answered: $rebuilt"

echo "== the IEC 104 page's firewall, in a network namespace of its own"
fw=$(block "$iec_page" firewall)
if unshare -n true 2>/dev/null; then
    rules=$(unshare -n bash -c "set -e; $fw; nft list ruleset") || fail "firewall commands: $rules"
    echo "$rules" | grep -q 'tcp dport 2404 ip saddr != { 10.20.0.11, 10.20.0.12 } drop' ||
        fail "the firewall rule is not in the ruleset: $rules"
else
    echo "NOTE: no private network namespace here: the firewall commands were not run"
fi
block "$iec_page" firewall-file >"$work/strova5.nft"
if ! nft -c -f "$work/strova5.nft" 2>"$work/nft.err"; then
    grep -q 'Operation not permitted' "$work/nft.err" || fail "nft -c refuses the firewall file: $(cat "$work/nft.err")"
    echo "NOTE: nft may not check rules here (no CAP_NET_ADMIN): the firewall file was not checked"
fi
eval "$(block "$iec_page" who-holds)" >/dev/null || fail "who-holds"

echo "operations guide: all steps ran as written"
