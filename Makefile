# make run:  build the default program and start it (Ctrl+C ends it).
# make test: build everything and run every check: clang-tidy, the whole
#            suite under AddressSanitizer+UndefinedBehaviorSanitizer and
#            under ThreadSanitizer, then the whole suite on the plain build.
#            (test-plain, test-asan, test-tsan and tidy run one part each.)
# make demo: publish an update, serve it with nginx, and watch it happen.
# make bench: measure update speed, memory, idle cost and start-up.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)
# Tests of the release tooling, not of the program: the plain run has them.
SANITIZER_SKIP = publish_and_serve|configure_settings|checkout_paths

.PHONY: deps configure build run test test-plain test-asan test-tsan tidy demo bench clean

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target quillmarsh
	./$(BUILD_DIR)/quillmarsh

test: tidy test-asan test-tsan test-plain

test-plain: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B $(BUILD_DIR)-asan -DQUILLMARSH_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)-asan -j $(JOBS)
	cd $(BUILD_DIR)-asan && ctest --output-on-failure -j $(JOBS) -E '$(SANITIZER_SKIP)'

test-tsan: deps
	cmake -S . -B $(BUILD_DIR)-tsan -DQUILLMARSH_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)-tsan -j $(JOBS)
	cd $(BUILD_DIR)-tsan && ctest --output-on-failure -j $(JOBS) -E '$(SANITIZER_SKIP)'

tidy: configure
	scripts/tidy $(BUILD_DIR)

demo: deps
	@scripts/demo

bench: deps
	@bench/run

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(BUILD_DIR)-tsan
