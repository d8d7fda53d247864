# SPDX-License-Identifier: MIT
# Front door of the build. `make demo` builds the libraries and tools and
# runs the main job, `make test` builds everything and runs every test; see
# README.md. JOBS is the number of compile and test jobs at once (default: the
# number of processors). Each build is configured from its preset in
# CMakePresets.json (release, asan, tsan, fuzz, win32), in the build directory
# named here.
BUILD      ?= build
PREFIX     ?= /usr/local
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
WIN32_BUILD ?= build-win32
FUZZ_BUILD ?= build-fuzz
PACKAGE_BUILD ?= build-package
FUZZ_SECONDS ?= 60
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=
DEMO_PORT  ?= 7400
CLUSTER_PORT ?= 7600
CLUSTER_MODE ?= nginx
COMPARE_ROUNDS ?= 3
COMPARE_ROWS   ?= all
COMPARE_ARGS   ?=
SOAK_MINUTES   ?= 10
SOAK_PORT      ?= 7450

.PHONY: all build demo cluster-demo test sanitize tsan win32 fuzz bench compare clean

all: build

# Everything: libraries, tools, tests (GoogleTest) and benchmarks (Google
# Benchmark).
build:
	cmake --preset release -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --  --no-print-directory

# The libraries and the two tools only: no tests, no benchmarks, neither
# GoogleTest nor Google Benchmark needed. Same build directory as `build`.
.PHONY: libs install
libs:
	cmake --preset release -B $(BUILD) -DDGF_BUILD_TESTS=OFF -DDGF_BUILD_BENCH=OFF -DDGF_BUILD_TOOLS=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --  --no-print-directory

# The main job: the echo host with the load tool against it for about ten
# seconds, on port DEMO_PORT.
demo: libs
	tools/demo.sh $(BUILD) $(DEMO_PORT)

# Three echo hosts behind a UDP balancer on CLUSTER_PORT, the load tool with
# 3000 sessions through it, then the same load against one host directly.
# MODE (or CLUSTER_MODE) nginx: nginx's balancer (needs nginx and
# libnginx-mod-stream); dnat: nftables DNAT in network namespaces (needs root
# and nftables); all: direct, nginx and DNAT in one run, with a table.
cluster-demo: libs
	tools/cluster/demo.sh $(BUILD) $(CLUSTER_PORT) $(or $(MODE),$(CLUSTER_MODE))

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	cmake --preset asan -B $(ASAN_BUILD) $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The threaded tests (suites named *Concurrency) under ThreadSanitizer.
tsan:
	cmake --preset tsan -B $(TSAN_BUILD) $(CMAKE_ARGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -R Concurrency

# The soak (tools/soak.sh): the echo host and the load tool for SOAK_MINUTES
# over a lossy, delaying, reordering link with 1000 sessions that come and
# go; a line a minute and a verdict. Not part of `make test`: too long.
.PHONY: soak
soak: libs
	SOAK_MINUTES=$(SOAK_MINUTES) SOAK_PORT=$(SOAK_PORT) tools/soak.sh $(BUILD)

# The 32-bit Windows build (MinGW-w64) and its unit tests under Wine, in a
# Wine prefix of its own inside the build directory, without a display. The
# native build comes first: its load tool talks to the Windows echo host.
win32: build
	cmake --preset win32 -B $(WIN32_BUILD) -DDGF_NATIVE_BUILD_DIR=$(abspath $(BUILD)) $(CMAKE_ARGS)
	WINEPREFIX=$(abspath $(WIN32_BUILD))/wineprefix sh tools/win32/wine-env.sh \
	  sh -c 'cmake --build $(WIN32_BUILD) -j $(JOBS) && ctest --test-dir $(WIN32_BUILD) --output-on-failure -j $(JOBS)'

# The libFuzzer targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer),
# each run for FUZZ_SECONDS; see docs/fuzzing.md.
fuzz:
	cmake --preset fuzz -B $(FUZZ_BUILD) $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true

# DgramFlow against ENet (bench/compare/README.md): every row measured
# COMPARE_ROUNDS times for each system, alternately, then the table. Rows:
# COMPARE_ROWS (all, or a list such as msg-1k,bulk); more options through
# COMPARE_ARGS (for example --idle-sessions 100000). Needs libenet-dev.
compare: build
	@if [ -x $(BUILD)/bench/compare/dgramflow-compare ]; then \
	  $(BUILD)/bench/compare/dgramflow-compare --rounds $(COMPARE_ROUNDS) --rows $(COMPARE_ROWS) $(COMPARE_ARGS); \
	else \
	  echo "make compare: skipped: ENet is not installed (apt-get install libenet-dev), or the benchmarks are off"; \
	fi

# Headers, libraries, tools, the CMake package and the pkg-config files
# under PREFIX.
install: libs
	cmake --install $(BUILD) --prefix $(PREFIX)

# Removes what the last `make install` from BUILD installed (its
# install_manifest.txt).
.PHONY: uninstall
uninstall:
	cmake -DDGF_MANIFEST=$(abspath $(BUILD))/install_manifest.txt -P cmake/Uninstall.cmake

# Debian packages in PACKAGE_BUILD/packages/ (cmake/Package.cmake): the
# runtime libraries, the -dev package and the tools, built for /usr.
.PHONY: package
package:
	cmake --preset release -B $(PACKAGE_BUILD) -DCMAKE_INSTALL_PREFIX=/usr \
	  -DDGF_BUILD_TESTS=OFF -DDGF_BUILD_BENCH=OFF -DDGF_BUILD_EXAMPLES=OFF -DDGF_BUILD_TOOLS=ON $(CMAKE_ARGS)
	cmake --build $(PACKAGE_BUILD) -j $(JOBS) --  --no-print-directory
	cd $(PACKAGE_BUILD) && cpack
	@ls -1 $(PACKAGE_BUILD)/packages/*.deb

.PHONY: help
help:
	@echo "make demo          build the libraries and tools, run the echo host with the load tool against it"
	@echo "make test          build everything, run every test (GoogleTest, Google Benchmark needed)"
	@echo "make sanitize      the tests under AddressSanitizer and UndefinedBehaviorSanitizer ($(ASAN_BUILD)/)"
	@echo "make tsan          the threaded tests under ThreadSanitizer ($(TSAN_BUILD)/)"
	@echo "make fuzz          the libFuzzer targets, FUZZ_SECONDS each ($(FUZZ_BUILD)/, clang)"
	@echo "make win32         the 32-bit Windows build and its tests under Wine ($(WIN32_BUILD)/)"
	@echo "make cluster-demo  three echo hosts behind a UDP balancer, the load tool through it (MODE=nginx, dnat or all)"
	@echo "make soak          the echo host under churn and loss for SOAK_MINUTES"
	@echo "make bench         the microbenchmarks"
	@echo "make compare       DgramFlow against ENet (libenet-dev)"
	@echo "make libs          the libraries, tools and examples only"
	@echo "make install       install under PREFIX ($(PREFIX)); make uninstall removes it again"
	@echo "make package       Debian packages in $(PACKAGE_BUILD)/packages/"
	@echo "make clean         remove every build directory"
	@echo
	@echo "Variables: JOBS=$(JOBS) (compile and test jobs), BUILD=$(BUILD), PREFIX=$(PREFIX), DEMO_PORT=$(DEMO_PORT),"
	@echo "  CLUSTER_PORT=$(CLUSTER_PORT), CLUSTER_MODE=$(CLUSTER_MODE), FUZZ_SECONDS=$(FUZZ_SECONDS), SOAK_MINUTES=$(SOAK_MINUTES), CMAKE_ARGS=..."
	@echo "README.md and docs/ tell more."

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(WIN32_BUILD) $(FUZZ_BUILD) $(PACKAGE_BUILD)
