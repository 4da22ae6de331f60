#!/usr/bin/env bash
# run.sh: starts the bench servers with the mailbox users of ./users and runs measure.sh.
VESKAL_BENCH_DIR="$(cd "$(dirname "$0")" && pwd)" exec "$(dirname "$0")/../inbox/run.sh" "$@"
