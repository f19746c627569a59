# Quick start: `make run` builds and starts the agent, `make test` builds and runs the whole
# CTest suite and nothing else. `make check` is `make test` followed by the quality gates, each
# also a target of its own: `make lint` (clang-tidy), `make sanitize` (the tests under ASan+UBSan
# and TSan) and `make fuzz` (each fuzz target for FUZZ_SECONDS); continuous integration runs it.
# `make package` builds the installable packages and the release archive. Each sanitizer and
# the fuzzers build in a directory of their own (CMakePresets.json). All install what is missing
# first (scripts/install-deps.sh).

BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
ARGS ?=
CTEST_ARGS ?=
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 30

.PHONY: all deps test-deps bench-deps configure build run test check bench clean lint sanitize asan tsan fuzz package

all: build

deps:
	@scripts/install-deps.sh build

test-deps:
	@scripts/install-deps.sh test

bench-deps:
	@scripts/install-deps.sh bench

configure:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) >/dev/null

build: deps configure
	@cmake --build $(BUILD) --parallel $(JOBS)

run: build
	./$(BUILD)/print-agent $(ARGS)

# The whole CTest suite: unit, integration, CUPS, browser, slow, soak and fault tests.
test: test-deps configure
	@cmake --build $(BUILD) --parallel $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure --parallel $(JOBS) $(CTEST_ARGS)

# The suite, then the quality gates one after another; the first failure stops the run.
check: test
	@$(MAKE) --no-print-directory lint
	@$(MAKE) --no-print-directory sanitize
	@$(MAKE) --no-print-directory fuzz

# clang-tidy (.clang-tidy) over the agent's own sources, as $(BUILD) compiles them.
lint: test-deps configure
	@cmake --build $(BUILD) --target printagent --parallel $(JOBS)
	@scripts/lint.sh $(BUILD) $(JOBS)

sanitize: asan tsan

# GCC 12's ThreadSanitizer runtime can leave a forked child spinning before it execs (it does
# not hold its stack store across fork; google/sanitizers#1400, fixed in later runtimes): a test
# caught that way is cut after 5 minutes and run once more. Any report still fails the run.
tsan_CTEST_ARGS = --timeout 300 --repeat until-pass:2

# The agents that the tests start serve on this many io threads (PRINT_AGENT_TEST_IO_THREADS; 0
# for one per core). ThreadSanitizer runs its tests twice: with every connection on one thread,
# and on four threads, more than this machine may have cores.
asan_IO_THREADS = 0
tsan_IO_THREADS = 1 4

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer; the tests that run tasks
# side by side under ThreadSanitizer. A report from any process, an agent a test started
# included, fails the run.
asan tsan: test-deps
	@cmake --preset $@ >/dev/null
	@cmake --build --preset $@ --parallel $(JOBS)
	@rm -rf build-$@/sanitizer-reports && mkdir -p build-$@/sanitizer-reports
	@status=0; for threads in $($@_IO_THREADS); do \
	  echo "== $@: agents on $$threads io threads (0: one per core)"; \
	  PRINT_AGENT_TEST_IO_THREADS=$$threads ctest --preset $@ --parallel $(JOBS) $($@_CTEST_ARGS) $(CTEST_ARGS) \
	    || status=1; \
	done; scripts/sanitizer-reports.sh build-$@/sanitizer-reports || status=1; exit $$status

# Every fuzz target for FUZZ_SECONDS from its committed corpus (fuzz/corpus/TARGET).
fuzz: test-deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz --parallel $(JOBS)
	@scripts/fuzz.sh build-fuzz $(FUZZ_SECONDS) $(JOBS)

# Installable packages in $(BUILD): a .deb on Debian and Ubuntu, a .pkg on macOS, and the release
# archive (.tar.gz) with the binary, README.md, LICENSE and install.sh (cmake/Packaging.cmake).
package: deps configure
	@cmake --build $(BUILD) --parallel $(JOBS) --target print-agent package_files
	@cd $(BUILD) && cpack

bench: bench-deps build
	bench/run

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
