# tarn: the two commands are `make test` and `make demo`.
#
# Both install what a fresh Debian 12 machine lacks, configure, build once
# and then run.  Other targets: `make build`, `make bench`, `make bench-net`, `make asan`,
# `make tsan`, `make release`, `make package`; `make` alone lists them and does nothing.

BUILD_DIR ?= build/debug
JOBS ?= $(shell nproc)
DEMO_ROOT ?= $(CURDIR)/build/demo-root

PACKAGES := cmake ninja-build g++ make libgtest-dev libgmock-dev libbenchmark-dev \
            gcc-mingw-w64-i686 g++-mingw-w64-i686 binutils-mingw-w64-i686 \
            libcli11-dev nlohmann-json3-dev libpcap-dev tshark python3 \
            openvswitch-switch iperf3 iproute2 iputils-ping ethtool tcpdump \
            gcc-mingw-w64-x86-64 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64 \
            qt6-base-dev pkg-config libsystemd-dev systemd man-db dpkg-dev

.PHONY: help deps build test demo bench bench-net release release-benchmarks asan tsan package clean
.DEFAULT_GOAL := help

help:
	@echo "make test      install what is missing, build, run every suite"
	@echo "make demo      install what is missing, build, run a static trunk on the virtual clock"
	@echo "make build     install what is missing and build (Debug, $(BUILD_DIR))"
	@echo "make bench     the send-path and control-plane benchmarks (Release)"
	@echo "make bench-net the Linux trunk against Open vSwitch and a plain veth (root)"
	@echo "make release   the whole tree in Release, benchmarks included"
	@echo "make asan      the suite under AddressSanitizer and UBSan"
	@echo "make tsan      the real-clock tests under ThreadSanitizer"
	@echo "make package   the Debian package (build/package/package/tarn_*.deb)"
	@echo "make clean     remove every build"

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

test: build release
	ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure --timeout 300

demo: build
	rm -rf $(DEMO_ROOT) && mkdir -p $(DEMO_ROOT)
	$(BUILD_DIR)/tools/tarnsim/tarnsim --root $(DEMO_ROOT) examples/static-trunk.scn

# The whole tree, benchmarks included, in Release: some warnings (GCC's
# restrict and bounds checks) appear only with the optimiser, so `make test`
# builds it too.
RELEASE_DIR ?= build/release

$(RELEASE_DIR)/build.ninja:
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release

release: deps $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# The benchmarks alone, for `make bench`.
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

# An optimised build of the three programs (stripped in the package), by CPack.
package: deps
	cmake -S . -B build/package -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/package -j $(JOBS) --target tarnd tarnctl tarnsim
	cd build/package && cpack -G DEB
	@ls build/package/package/*.deb

clean:
	rm -rf build
