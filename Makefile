# The commands of the README: `make run`, `make test`, `make test-sanitized`.
BUILD_DIR ?= build
# A second tree for the tests under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer.
SAN_BUILD_DIR ?= build-asan
JOBS ?= $(shell nproc)
# Most test time is spent waiting on started programs and sockets, so the
# tests run two per core.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CMAKE_FLAGS ?=
RUN_ARGS ?= -playlist-features
# The programs `make run` needs; it builds these and nothing else.
RUN_PROGRAMS ?= veltrano-server veltrano-ocr

.PHONY: all deps configure build run test test-build test-run \
        test-sanitized test-sanitized-build test-sanitized-run bench clean

all: build

deps:
	./scripts/install-deps

configure:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target $(RUN_PROGRAMS)
	$(BUILD_DIR)/bin/veltrano-server $(RUN_ARGS)

# The normal tree with everything in it (tests and benchmarks), then every
# test. `.ci/run` calls the two halves separately to time them.
test: test-build
	$(MAKE) test-run

test-build: deps
	$(MAKE) build CMAKE_FLAGS="$(CMAKE_FLAGS) -DVELTRANO_WERROR=ON"

test-run:
	./scripts/start-test-services
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

# The tests again under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer, in a second tree; any report fails this step
# (see scripts/run-sanitized-tests). Warnings are the normal tree's business
# (see cmake/Veltrano.cmake).
test-sanitized: test-sanitized-build
	$(MAKE) test-sanitized-run

test-sanitized-build: deps
	cmake -S . -B $(SAN_BUILD_DIR) $(CMAKE_FLAGS) -DVELTRANO_WERROR=OFF -DVELTRANO_SANITIZE=ON
	cmake --build $(SAN_BUILD_DIR) -j $(JOBS)

test-sanitized-run:
	./scripts/start-test-services
	./scripts/run-sanitized-tests $(SAN_BUILD_DIR) $(TEST_JOBS)

bench: deps
	$(MAKE) build CMAKE_FLAGS="$(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release"
	./scripts/run-benchmarks $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SAN_BUILD_DIR)
