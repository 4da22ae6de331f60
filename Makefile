# Top-level driver: installs what is needed (Debian 12, as root), builds with CMake, runs tests.
JOBS ?= $(shell nproc)
BUILD ?= build
SAN_BUILD ?= build-san

.PHONY: all deps build test unit-test sanitize demo demo-stop clean servers-deps e2e bench \
  cluster-demo cluster-demo-stop e2e-cluster

all: build

deps:
	scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

unit-test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test: unit-test e2e e2e-cluster

# The real servers (Apache, Dovecot, Exim), Chromium and playwright-core.
servers-deps:
	scripts/servers/install.sh

# Browser tests against Apache, Dovecot and Exim on 127.0.0.1, started for the run and
# stopped after it whatever the outcome.
e2e: build servers-deps
	VESKAL_CGI=$(abspath $(BUILD))/veskal.cgi scripts/servers/with-servers.sh test -- \
	  sh -c 'cd e2e && node --test --test-concurrency=1 $$(ls *.test.mjs | grep -v "^cluster")'

# The browser test of two web hosts behind HAProxy (round robin) with Redis as the state store.
e2e-cluster: build servers-deps
	VESKAL_CGI=$(abspath $(BUILD))/veskal.cgi scripts/servers/with-servers.sh cluster-test -- \
	  sh -c 'cd e2e && node --test --test-concurrency=1 cluster*.test.mjs'

# A local demo with seeded mailboxes; prints the URL and the logins. Run again to restart.
demo: build servers-deps
	scripts/servers/demo.sh $(abspath $(BUILD))/veskal.cgi

demo-stop:
	scripts/servers/stop.sh demo

# The demo on two web hosts behind HAProxy, sharing their state through Redis.
cluster-demo: build servers-deps
	scripts/servers/cluster-demo.sh $(abspath $(BUILD))/veskal.cgi

cluster-demo-stop:
	scripts/servers/cluster.sh stop cluster

# The program against baselines measured in the same run (medians); see bench/run.sh.
bench: build servers-deps
	bench/run.sh $(abspath $(BUILD))/veskal.cgi

# Every test again under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	cmake -S . -B $(SAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVESKAL_SANITIZE=ON
	cmake --build $(SAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

# Every parser under libFuzzer (clang, with the sanitizers), FUZZ_SECONDS per target;
# an input that fails is kept in fuzz/findings/. fuzz-smoke is the short run of CI.
FUZZ_SECONDS ?= 30
.PHONY: fuzz fuzz-smoke
fuzz:
	scripts/install-fuzz-deps.sh
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(JOBS) scripts/fuzz.sh

fuzz-smoke:
	scripts/install-fuzz-deps.sh
	FUZZ_SECONDS=10 FUZZ_JOBS=$(JOBS) scripts/fuzz.sh

clean:
	rm -rf $(BUILD) $(SAN_BUILD)
