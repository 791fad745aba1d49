# The two commands a user needs: `make run` and `make test`.
BUILD_DIR    ?= build
SANITIZE_DIR ?= build-sanitize
GCC_ASAN_DIR ?= build-gcc-asan
TSAN_DIR     ?= build-tsan
FUZZ_DIR     ?= build-fuzz
# Seconds each fuzz target runs in `make fuzz`.
FUZZ_SECONDS ?= 60
CONFIG       ?= examples/zelphgw.yaml
JOBS         ?= $(shell nproc)
CMAKE_FLAGS  ?=
# ccache may reuse results built with a precompiled header.
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime
# Every build the Makefile makes treats warnings as errors.
WERROR_FLAG  := -DZELPHGW_WERROR=ON

.PHONY: all deps deps-test build gateway run test test-sanitize test-gcc-asan test-tsan fuzz bench perf soak clean

all: build

# What building and serving need (Debian packages only): `make run` works
# without the npm registry.
deps:
	@bash scripts/install-deps

# Adds what the tests, sanitizer and fuzz builds and load benchmarks need: clang,
# wrk, nginx, and the client suites' Node.js and npm packages.
deps-test:
	@bash scripts/install-deps --test

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WERROR_FLAG) $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Serving needs only the gateway: the test programs are built by `make test`.
gateway: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target zelphgw

# Loopback only: the example configuration sets no client keys, so whoever
# reaches the port spends the upstream key (see README.md, First request).
run: gateway
	./$(BUILD_DIR)/zelphgw -c $(CONFIG) serve --host 127.0.0.1

test: build deps-test
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

$(SANITIZE_DIR)/build.ninja: | deps-test
	cmake -S . -B $(SANITIZE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DZELPHGW_SANITIZE=ON -DZELPHGW_BENCH=OFF $(WERROR_FLAG) $(CMAKE_FLAGS)

test-sanitize: deps-test $(SANITIZE_DIR)/build.ninja
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	cd $(SANITIZE_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# g++ 12 has coroutine bugs that clang does not share (see util/async.hpp); the
# product is built with g++, so its tests run under AddressSanitizer with g++ too.
# -Og (with assertions on) and line tables only for its stack traces: g++ spends twice
# as long on an -O1 unit once UndefinedBehaviorSanitizer instruments it, -Og about as
# long as on an uninstrumented -O2 unit, and the tests run nearly as fast.
$(GCC_ASAN_DIR)/build.ninja: | deps-test
	cmake -S . -B $(GCC_ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-Og -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-Og -g1" \
	  -DZELPHGW_SANITIZE=ON -DZELPHGW_BENCH=OFF -DZELPHGW_TEST_PER_SUITE=ON $(WERROR_FLAG) $(CMAKE_FLAGS)

test-gcc-asan: deps-test $(GCC_ASAN_DIR)/build.ninja
	cmake --build $(GCC_ASAN_DIR) -j $(JOBS)
	cd $(GCC_ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

# Races between threads of the io_context, the store writer and the blocking pool.
# Line tables are all its reports need; full debug information only costs build time.
# A ThreadSanitizer process takes ~0.6 s CPU to start, more than most tests run, so the
# sanitizer builds run one test process per suite (four times faster here).
$(TSAN_DIR)/build.ninja: | deps-test
	cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DZELPHGW_TSAN=ON -DZELPHGW_BENCH=OFF -DZELPHGW_TEST_PER_SUITE=ON $(WERROR_FLAG) $(CMAKE_FLAGS)

test-tsan: deps-test $(TSAN_DIR)/build.ninja
	cmake --build $(TSAN_DIR) -j $(JOBS)
	cd $(TSAN_DIR) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp \
	  ctest --output-on-failure -j $(JOBS)

# libFuzzer targets (fuzz/), clang only: the library compiled once with coverage,
# AddressSanitizer and UndefinedBehaviorSanitizer, -O1 and line tables, linked into
# every target. Each target runs FUZZ_SECONDS from its seeds (fuzz/corpus/<target>).
$(FUZZ_DIR)/build.ninja: | deps-test
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DZELPHGW_FUZZ=ON -DZELPHGW_BENCH=OFF $(WERROR_FLAG) $(CMAKE_FLAGS)

fuzz: deps-test $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	bash scripts/run-fuzz $(FUZZ_DIR) $(FUZZ_SECONDS)

# The benchmarks are not part of the default build (the tests do not need them).
bench: build
	cmake --build $(BUILD_DIR) -j $(JOBS) --target zelphgw_bench
	./$(BUILD_DIR)/zelphgw_bench

# The load benchmark on loopback (wrk, nginx); prints one table. Not part of `make test`.
perf: build deps-test
	python3 bench/perf.py --gateway $(BUILD_DIR)/zelphgw

# Sustained load on loopback (wrk, the fake upstream): fails on any error or on
# resident memory growing over the last third of the run. Not part of `make test`.
SOAK_REQUESTS ?= 1500000
soak: build deps-test
	python3 bench/soak.py --gateway $(BUILD_DIR)/zelphgw --upstream $(BUILD_DIR)/fake_upstream --requests $(SOAK_REQUESTS)

# Eight 60 MB executor replies at once on loopback: fails when /health slows past
# 50 ms or resident memory passes 1.2 GB meanwhile. Not part of `make test`.
.PHONY: bench-executor-reply
bench-executor-reply: build deps-test
	python3 bench/executor_reply.py --gateway $(BUILD_DIR)/zelphgw

# 740 keep-alive clients against an upstream that answers in 1 s, under a 1,024
# descriptor limit (DESCRIPTOR_LOAD_ARGS="--libcurl" sends through libcurl;
# "--https" adds a TLS upstream trusted through a test CA, run after plain http):
# fails when a model is blamed, on a 5xx other than 503 overloaded, when a request
# after the load is not answered, or with --https when it gets fewer than half the
# 200 answers of plain http. Not part of `make test`.
.PHONY: bench-descriptor-load
bench-descriptor-load: build
	python3 bench/descriptor_load.py --gateway $(BUILD_DIR)/zelphgw $(DESCRIPTOR_LOAD_ARGS)

# A 29 MiB route import with /health asked meanwhile (fails past 100 ms), then 40
# imports of 25,000 routes under max_routes 5000 (fails when resident memory ends
# past 250 MB). Not part of `make test`.
.PHONY: bench-route-import
bench-route-import: build
	python3 bench/route_import.py --gateway $(BUILD_DIR)/zelphgw

# Answers of 60 MB (an executor reply's field rendered whole), chat and Responses,
# stored in the cache and then answered from it: fails when /health slows past
# 100 ms or resident memory passes 1.6 GB meanwhile. Not part of `make test`.
.PHONY: bench-large-answer
bench-large-answer: build
	python3 bench/executor_reply.py --gateway $(BUILD_DIR)/zelphgw --field

# Large chat and Responses requests (6 MiB one after the other, 28 MiB eight at once)
# against the fake upstream: fails when resident memory, read after each once the
# gateway is quiet, passes 250 MB. Not part of `make test`.
.PHONY: bench-request-memory
bench-request-memory: build
	python3 bench/request_memory.py --gateway $(BUILD_DIR)/zelphgw --upstream $(BUILD_DIR)/fake_upstream

# Answers of 8 MiB to HTTP/2 and HTTP/1.1 clients that never read them, then read
# whole: fails when resident memory, read after each phase once the gateway is
# quiet, passes 100 MB; prints what giving back held the shards. Not part of `make test`.
.PHONY: bench-answer-memory
bench-answer-memory: build
	python3 bench/answer_memory.py --gateway $(BUILD_DIR)/zelphgw

.PHONY: bench-mixed-memory
bench-mixed-memory: build
	python3 bench/mixed_memory.py --gateway $(BUILD_DIR)/zelphgw

# Route-served requests through a route with context runs and one without, at 20 KB
# and 200 KB of system text and with 200 KB of earlier turns (wrk, alternating runs):
# prints the throughput of each and their ratio (LEARNED_ROAD_ARGS="--cases 2m"
# loads a 2 MB system text). Not part of `make test`.
.PHONY: bench-learned-road
bench-learned-road: build
	python3 bench/learned_road.py --gateway $(BUILD_DIR)/zelphgw $(LEARNED_ROAD_ARGS)

# Hostile bodies (16 MiB questions with a tool, 11 MB /v1/route bodies, 1.99 MB of escapes,
# 600,000 messages) back to back: prints /health p99 against idle, against busy loops alone
# (the floor of saturated cores) and resident growth under each (HOSTILE_BODIES_ARGS="--baseline OTHER/zelphgw" measures another build too). Not part
# of `make test`.
.PHONY: bench-hostile-bodies
bench-hostile-bodies: build
	python3 bench/hostile_bodies.py --gateway $(BUILD_DIR)/zelphgw $(HOSTILE_BODIES_ARGS)

# 400,000 route-served requests whose tool results never come back: prints resident
# memory after 200,000 and after 400,000. Not part of `make test`.
.PHONY: bench-parked-memory
bench-parked-memory: build
	python3 bench/learned_road.py --mode memory --gateway $(BUILD_DIR)/zelphgw $(PARKED_MEMORY_ARGS)

# Learning workloads replayed through the gateway with a stand-in model: prints per
# workload the share of turns answered without a model and the wrong answers
# (LEARNING_ARGS="--baseline OTHER/zelphgw" replays them through another build too).
# Fails when this build gives a wrong answer. Not part of `make test`.
.PHONY: bench-learning
bench-learning: build
	python3 bench/learning.py --gateway $(BUILD_DIR)/zelphgw $(LEARNING_ARGS)

# Trace rows a crash leaves: chat turns through serve on a store while mine, mine --apply,
# GET /v1/traces and a plain SQLite read run beside it, then kill -9 with a request in
# flight: prints the answers against the rows the store holds (STORE_ROWS_ARGS="--baseline
# OTHER/zelphgw" measures another build too). Fails when this build loses rows. Not part
# of `make test`.
.PHONY: bench-store-rows
bench-store-rows: build
	python3 bench/store_rows.py --gateway $(BUILD_DIR)/zelphgw --upstream $(BUILD_DIR)/fake_upstream $(STORE_ROWS_ARGS)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(GCC_ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
