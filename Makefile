# SPDX-License-Identifier: Apache-2.0
# tarn: the two commands are `make test` and `make demo`.
#
# Both install what a fresh Debian 12 machine lacks, configure, build once
# and then run.  Other targets: `make build`, `make bench`, `make bench-net`,
# `make release`, `make asan`, `make tsan`, `make fuzz`, `make tsan-repeat`,
# `make soak`, `make package`; `make` alone lists them and does nothing.

BUILD_DIR ?= build/debug
RELEASE_DIR ?= build/release
JOBS ?= $(shell nproc)
DEMO_ROOT ?= $(CURDIR)/build/demo-root

PACKAGES := cmake ninja-build g++ make libgtest-dev libgmock-dev libbenchmark-dev \
            clang-14 clang libclang-rt-14-dev \
            gcc-mingw-w64-i686 g++-mingw-w64-i686 binutils-mingw-w64-i686 \
            libcli11-dev nlohmann-json3-dev libpcap-dev tshark python3 \
            openvswitch-switch iperf3 iproute2 iputils-ping ethtool tcpdump \
            gcc-mingw-w64-x86-64 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64 \
            qt6-base-dev pkg-config libsystemd-dev systemd man-db dpkg-dev

# `make test` runs these parts side by side, each a configuration of its own
# built once in its own directory and then run.  A new part is a target
# named here; it gets PART_JOBS cores for building and for ctest.
#   test-debug  GCC Debug: the whole suite, tarn.sys and its image checks,
#               and the interoperability suite (root and namespaces)
#   test-asan   clang, ASan+UBSan, -Wthread-safety: the whole suite but
#               interop, the fuzz targets for FUZZ_SECONDS each and their
#               regression inputs
#   test-tsan   GCC, ThreadSanitizer: the real-clock stress label, the
#               real-interface backend and the service's own threads
#               (TSAN_LABELS), and the other real-clock tests
#   test-release  the Release tree's benchmarks, built and not run: some
#               warnings appear only with the optimiser
TEST_PARTS := test-debug test-asan test-tsan test-release
PART_JOBS ?= $(shell n=$$(( $(JOBS) / $(words $(TEST_PARTS)) )); [ $$n -ge 2 ] && echo $$n || echo 2)
FUZZ_SECONDS ?= 25
TSAN_REPEAT ?= 50
TSAN_LABELS := stress|linux|service

.PHONY: help deps build test demo bench bench-net release release-benchmarks asan tsan fuzz tsan-repeat soak \
        package clean $(TEST_PARTS)
.DEFAULT_GOAL := help

help:
	@echo "make test         install what is missing, build each configuration once, run every suite"
	@echo "make demo         install what is missing, build, run a static trunk on the virtual clock"
	@echo "make build        install what is missing and build (Debug, $(BUILD_DIR))"
	@echo "make bench        the send-path and control-plane benchmarks (Release)"
	@echo "make bench-net    the Linux trunk against Open vSwitch and a plain veth (root)"
	@echo "make release      the whole tree in Release, benchmarks included"
	@echo "make asan         the suite under AddressSanitizer and UBSan (clang)"
	@echo "make tsan         the real-clock tests under ThreadSanitizer"
	@echo "make fuzz         each fuzz target for FUZZ_SECONDS ($(FUZZ_SECONDS)), all at once"
	@echo "make tsan-repeat  the stress label TSAN_REPEAT ($(TSAN_REPEAT)) times in a row under ThreadSanitizer"
	@echo "make soak         the seeded simulation: thousands of seeds, time-bounded"
	@echo "make package      the Debian package (build/package/package/tarn_*.deb)"
	@echo "make clean        remove every build"

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  export DEBIAN_FRONTEND=noninteractive; \
	  apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing; \
	fi

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps
	@$(MAKE) --no-print-directory -k -j $(words $(TEST_PARTS)) --output-sync=target $(TEST_PARTS)

test-debug: $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(PART_JOBS)
	ctest --test-dir $(BUILD_DIR) -j $(PART_JOBS) --output-on-failure --timeout 300

# Fuzz runs are ctest cases of label fuzz, bounded by TARN_FUZZ_SECONDS;
# the summary prints each target's executions from its log.
SANITIZER_ENV := ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
FUZZ_SUMMARY := for log in build/asan/fuzz/*.work/log; do \
	  t=$${log%.work/log}; printf '%s: %s executions, %s new inputs\n' "$${t\#\#*/}" \
	    "$$(sed -n 's/^stat::number_of_executed_units: *//p' $$log)" "$$(sed -n 's/^stat::new_units_added: *//p' $$log)"; \
	done

test-asan: build/asan/build.ninja
	cmake --build build/asan -j $(PART_JOBS)
	$(SANITIZER_ENV) TARN_FUZZ_SECONDS=$(FUZZ_SECONDS) \
	  ctest --test-dir build/asan -j $(PART_JOBS) --output-on-failure --timeout 600 -LE interop
	@$(FUZZ_SUMMARY)

test-tsan: build/tsan/build.ninja
	cmake --build build/tsan -j $(PART_JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -j $(PART_JOBS) --output-on-failure -L "$(TSAN_LABELS)"
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -j $(PART_JOBS) --output-on-failure \
	  -LE "$(TSAN_LABELS)" -R "RealClock|Concurrent|Race|OneProcessor"

build/asan/build.ninja:
	cmake --preset asan

build/tsan/build.ninja:
	cmake --preset tsan

test-release: $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(PART_JOBS) --target send_bench control_bench

demo: build
	rm -rf $(DEMO_ROOT) && mkdir -p $(DEMO_ROOT)
	$(BUILD_DIR)/tools/tarnsim/tarnsim --root $(DEMO_ROOT) examples/static-trunk.scn

# The whole tree, benchmarks included, in Release: some warnings (GCC's
# restrict and bounds checks) appear only with the optimiser.

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

release: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# Built (not run) by `make test`, so that an optimiser-only warning fails it.
release-benchmarks: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target send_bench control_bench

bench: release-benchmarks
	$(RELEASE_DIR)/bench/send_bench
	$(RELEASE_DIR)/bench/control_bench

# The Linux trunk on veth pairs in namespaces (root): tarnd against tarnd,
# Open vSwitch against Open vSwitch, a plain veth pair.
bench-net: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target tarnd
	python3 bench/bench_net.py --tarnd $(RELEASE_DIR)/service/tarnd/tarnd --work build/bench-net

asan: deps build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir build/asan -j $(JOBS) --output-on-failure -LE "interop|fuzz"

# The fuzz targets only, each for FUZZ_SECONDS, all at once.
fuzz: deps build/asan/build.ninja
	cmake --build build/asan -j $(JOBS)
	$(SANITIZER_ENV) TARN_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir build/asan -j $(JOBS) --output-on-failure -L fuzz
	@$(FUZZ_SUMMARY)

# The real-clock stress suite, the real-interface backend and the service
# (TSAN_LABELS), then the other real-clock tests of the stand-in and the
# driver.
tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -j $(JOBS) --output-on-failure -L "$(TSAN_LABELS)"
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -j $(JOBS) --output-on-failure \
	  -LE "$(TSAN_LABELS)" -R "RealClock|Concurrent|Race|OneProcessor"

# The stress label TSAN_REPEAT times in a row under ThreadSanitizer; stops
# at the first failure.
tsan-repeat: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS) --target stress_test
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build/tsan -j $(JOBS) --output-on-failure -L stress \
	  --repeat until-fail:$(TSAN_REPEAT)

# The seeded simulation beyond make test's 300 seeds: SOAK_SEEDS seeds from
# SOAK_FIRST, shared out over SOAK_JOBS runners, each stopping after
# SOAK_SECONDS.  Every failing seed is printed with its shrunk steps and its
# replay command (tarnsim --replay SEED).
SOAK_SECONDS ?= 600
SOAK_SEEDS ?= 20000
SOAK_FIRST ?= 301
SOAK_JOBS ?= 4
soak: build
	@per=$$(( $(SOAK_SEEDS) / $(SOAK_JOBS) )); pids=""; status=0; \
	for i in $$(seq 0 $$(( $(SOAK_JOBS) - 1 ))); do \
	  $(BUILD_DIR)/tests/sim/sim_seeds --first $$(( $(SOAK_FIRST) + i * per )) --count $$per \
	    --time-limit $(SOAK_SECONDS) > $(BUILD_DIR)/soak-$$i.log 2>&1 & pids="$$pids $$!"; \
	done; \
	for p in $$pids; do wait $$p || status=1; done; \
	cat $(BUILD_DIR)/soak-*.log; exit $$status

# An optimised build of the three programs (stripped in the package), by CPack.
package: deps
	cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/package -j $(JOBS) --target tarnd tarnctl tarnsim
	cd build/package && cpack -G DEB
	@ls build/package/package/*.deb

clean:
	rm -rf build
