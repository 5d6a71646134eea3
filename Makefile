# Thin wrapper over CMake. `make test` is the project's test command.
BUILD_DIR ?= build/debug
BENCH_DIR ?= build/bench
JOBS ?= $(shell nproc)
# Tests spend most of their time waiting on disks, sockets and the processes they start: twice as
# many at once as there are processors keep the processors busy.
TEST_JOBS ?= $(shell echo $$((2 * $$(nproc))))

.PHONY: test build bench clean run run-desktop

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS)

build:
	scripts/install-deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORETH_SANITIZE=ON
	cmake --build $(BUILD_DIR) -j $(JOBS)

bench:
	scripts/install-deps
	scripts/install-bench-deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORETH_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	bench/run $(BENCH_DIR)

# The local drive service, the agent against it with a demo folder, and the desktop application
# when a display is available, all in the foreground until Ctrl-C; state under run/.
run:
	BUILD_DIR=$(BUILD_DIR) scripts/run

# The desktop application alone, in the foreground (needs a display).
run-desktop:
	BUILD_DIR=$(BUILD_DIR) scripts/run-desktop

clean:
	rm -rf build
