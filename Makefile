# make run: build the default program and start it (Ctrl+C ends it).
# make test: build everything and run every test through CTest.
# make demo: publish an update, serve it with nginx, and watch it happen.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null || echo 2)

.PHONY: deps configure build run test demo clean

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/quillmarsh

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

demo: deps
	@scripts/demo

clean:
	rm -rf $(BUILD_DIR)
