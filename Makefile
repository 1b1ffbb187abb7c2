# make run:    build the default program and start it (Ctrl+C ends it).
# make test:   build everything and run every check side by side (scripts/test-all):
#              clang-tidy, the whole suite under AddressSanitizer+UndefinedBehavior-
#              Sanitizer, under ThreadSanitizer, on the plain build and on the
#              portable build, and the macOS and glibc 2.28 release builds checked.
#              (test-plain, test-asan, test-tsan, test-portable and tidy run one part.)
# make darwin: cross-build the program for macOS on x86-64 into build-darwin/.
# make demo:   publish an update, serve it with nginx, and watch it happen,
#              on 127.0.0.1:10080, or the port PORT gives (make demo PORT=18080).
# make demo-channel: the same through a signed channel, with a later release reached live,
#              a broken one rolled back live, and a fix reached.
# make fuzz:   the fuzz targets (libFuzzer, ASan+UBSan), each for FUZZ_SECONDS (60);
#              not part of make test. Longer: make fuzz FUZZ_SECONDS=3600.
# make bench:  measure update speed, memory, idle cost and start-up; up-to-date
#              channel checks; serving a fleet (codings, decoding, herds, rollback,
#              backoff); updates as patches; a large build over a link that drops;
#              the bytes and requests of a check with the channel's log on and off.
#              Results go to build-bench/.
# make bench-docs: the same, its results written over docs/'s (what the docs cite).
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
# tools/publish, the demo and the tests' own builds compile with as many.
export JOBS
# Tests labelled plain-only (tests/CMakeLists.txt) run in the plain suite alone.
DARWIN_DIR ?= build-darwin
FUZZ_SECONDS ?= 60
# The demos' server port.
PORT ?= 10080

.PHONY: deps deps-test deps-cross deps-fuzz configure build run test test-plain test-asan test-tsan test-portable \
	tidy darwin demo demo-channel bench bench-docs fuzz clean

deps:
	@scripts/install-deps

deps-test:
	@scripts/install-deps --test

deps-cross:
	@scripts/install-deps --test --cross

deps-fuzz:
	@scripts/install-deps --fuzz

configure: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quillmarsh
	./$(BUILD_DIR)/quillmarsh

test: deps-cross
	@scripts/test-all $(BUILD_DIR) $(JOBS) "$(CMAKE_FLAGS)"

test-plain: deps-test
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-asan: deps-test
	cmake -S . -B $(BUILD_DIR)-asan -DQUILLMARSH_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)-asan -j $(JOBS)
	cd $(BUILD_DIR)-asan && ctest --output-on-failure -j $(JOBS) -LE plain-only

test-tsan: deps-test
	cmake -S . -B $(BUILD_DIR)-tsan -DQUILLMARSH_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)-tsan -j $(JOBS)
	cd $(BUILD_DIR)-tsan && ctest --output-on-failure -j $(JOBS) -LE plain-only

test-portable: deps-test
	cmake -S . -B $(BUILD_DIR)-portable -DQUILLMARSH_PORTABLE=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)-portable -j $(JOBS)
	cd $(BUILD_DIR)-portable && ctest --output-on-failure -j $(JOBS) -LE plain-only

tidy: deps-test
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	scripts/tidy $(BUILD_DIR)

darwin: deps-cross
	cmake -S . -B $(DARWIN_DIR) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-macos.cmake \
	  -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF $(CMAKE_FLAGS)
	cmake --build $(DARWIN_DIR) -j $(JOBS) --target quillmarsh
	@echo "macOS x86-64 build: $(DARWIN_DIR)/quillmarsh"

demo: deps
	@scripts/demo --port $(PORT)

demo-channel: deps
	@scripts/demo --channel --port $(PORT)

fuzz: deps-fuzz
	@scripts/fuzz $(BUILD_DIR)-fuzz $(FUZZ_SECONDS)

bench: deps
	@bench/run
	@bench/channel
	@bench/fleet
	@bench/patch
	@bench/flaky
	@bench/log

bench-docs: deps
	@bench/run --out docs
	@bench/channel --out docs
	@bench/fleet --out docs
	@bench/patch --out docs
	@bench/flaky --out docs
	@bench/log --out docs

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-tsan $(BUILD_DIR)-portable $(BUILD_DIR)-darwin \
	  $(BUILD_DIR)-linux $(BUILD_DIR)-linux-arm64 $(BUILD_DIR)-logs $(BUILD_DIR)-fuzz $(BUILD_DIR)-darwin-prefix $(BUILD_DIR)-darwin-embed $(DARWIN_DIR)
