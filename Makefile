# tarn: the two commands are `make test` and `make demo`.
#
# Both install what a fresh Debian 12 machine lacks, configure, build once
# and then run.  Other targets: `make build`, `make bench`, `make bench-net`, `make asan`,
# `make tsan`, `make release`.

BUILD_DIR ?= build/debug
JOBS ?= $(shell nproc)
DEMO_ROOT ?= $(CURDIR)/build/demo-root

PACKAGES := cmake ninja-build g++ make libgtest-dev libgmock-dev libbenchmark-dev \
            gcc-mingw-w64-i686 g++-mingw-w64-i686 binutils-mingw-w64-i686 \
            libcli11-dev nlohmann-json3-dev libpcap-dev tshark python3 \
            openvswitch-switch iperf3 iproute2 iputils-ping ethtool tcpdump

.PHONY: deps build test demo bench bench-net release release-benchmarks asan tsan clean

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

test: build release-benchmarks
	ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure --timeout 300

demo: build
	rm -rf $(DEMO_ROOT) && mkdir -p $(DEMO_ROOT)
	$(BUILD_DIR)/tools/tarnsim/tarnsim --root $(DEMO_ROOT) examples/static-trunk.scn

# The whole tree, benchmarks included, in Release: some warnings (GCC's
# restrict and bounds checks) appear only with the optimiser.
RELEASE_DIR ?= build/release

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

asan: deps
	cmake --preset asan && cmake --build build/asan -j $(JOBS)
	ctest --test-dir build/asan -j $(JOBS) --output-on-failure

# The real-clock stress suite (label stress), then the other real-clock
# tests of the stand-in and the driver.
tsan: deps
	cmake --preset tsan && cmake --build build/tsan -j $(JOBS)
	ctest --test-dir build/tsan -j $(JOBS) --output-on-failure -L stress
	ctest --test-dir build/tsan -j $(JOBS) --output-on-failure -LE stress -R "RealClock|Concurrent|Race|OneProcessor"

clean:
	rm -rf build
